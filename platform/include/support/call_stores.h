// One call of the library (the verification of a signature, say) opens the same system stores
// again and again: for its extracted evidence, for each stamp's, for every chain it builds. While
// a CallStores object lives on a thread, the first read-only open of each system store there
// stamps the store's directory as any open does; every later read-only open of that store on the
// thread, and every chain build there, shares that open instead of stamping the directory again
// (or working out again the home it lies in). Once the object is gone, every open and build
// stamps again. Objects nest: the outermost holds.
#pragma once

namespace trv {

class CallStores {
public:
    CallStores();
    ~CallStores();
    CallStores(const CallStores&) = delete;
    CallStores& operator=(const CallStores&) = delete;

private:
    bool outermost_;
};

}  // namespace trv
