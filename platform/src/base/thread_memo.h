// A thread's own instance of a memo type: made at the thread's first use, freed with the thread.
// Caches that every thread would otherwise read under one shared lock keep their answers here.
#pragma once

namespace trv {

// ThreadMemo<T>::get() is the calling thread's T, or null once the thread's objects are gone (a
// call from a static destructor at exit): the caller then does without a memo.
template <class T>
class ThreadMemo {
public:
    static T* get() {
        if (t_memo == nullptr && !t_gone) {
            (void)&t_owner;  // constructed on first use: registers the freeing at thread exit
            t_memo = new T;
        }
        return t_memo;
    }

private:
    struct Owner {
        ~Owner() {
            delete t_memo;
            t_memo = nullptr;
            t_gone = true;
        }
    };
    static thread_local T* t_memo;
    static thread_local bool t_gone;
    static thread_local Owner t_owner;
};

template <class T>
thread_local T* ThreadMemo<T>::t_memo = nullptr;
template <class T>
thread_local bool ThreadMemo<T>::t_gone = false;
template <class T>
thread_local typename ThreadMemo<T>::Owner ThreadMemo<T>::t_owner;

}  // namespace trv
