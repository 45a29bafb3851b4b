/*
 * Checks that the owner templates free what they hold once and that the wiping helpers clear
 * memory in place. Instead of real resources, the free functions write to a log or lower a
 * counter, and each case compares that record after its owners have gone out of scope. The record
 * is global, so it is reset before each case; a new test must do the same.
 */
#include "util/owner.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/secure.h"

namespace {

// The handles the owners under test gave back, in order.
std::vector<int>& freed() {
    // Lives as long as the process, so entries of earlier cases stay until someone calls clear().
    static std::vector<int> log;
    return log;
}

void freeHandle(int h) {
    freed().push_back(h);
}

// Logs the value pointed to and deletes nothing, so it can be given the address of a local
// variable.
void freeObject(int* p) {
    freed().push_back(*p);
}

using Handle = Trovane::unique_handle<int, freeHandle>;

}  // namespace

// Every way a handle can leave its owner: it is given back exactly once, and a zero handle never.
TEST(UniqueHandle, GivesEachHandleBackOnce) {
    struct Case {
        const char* name;
        // A plain function pointer: the lambdas cannot capture, and so report through freed() and
        // g_refs.
        void (*run)();
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"scope end", [] { Handle h(7); }, {7}},
        {"empty owner", [] { Handle h; }, {}},
        {"released to the caller",
         [] {
             Handle h(7);
             EXPECT_EQ(h.release(), 7);
             EXPECT_FALSE(h);
         },
         {}},
        {"reset to another",
         [] {
             Handle h(7);
             h.reset(8);
             EXPECT_EQ(h.get(), 8);
         },
         {7, 8}},
        {"put for an out-parameter",
         [] {
             // put() gives back the 7 at once and hands out the address of the emptied slot; the 9
             // written there is owned by h and freed at scope end.
             Handle h(7);
             *h.put() = 9;
             EXPECT_EQ(freed(), std::vector<int>{7});  // the old one goes before the call writes
         },
         {7, 9}},
        {"moved out",
         [] {
             Handle a(7);
             Handle b(std::move(a));
             EXPECT_FALSE(a);
             EXPECT_EQ(b.get(), 7);
         },
         {7}},
        {"moved onto a holder",
         [] {
             Handle a(7);
             Handle b(8);
             // The target's 8 is freed during the assignment and the 7 when b goes out of scope,
             // hence the order 8, 7.
             b = std::move(a);
             EXPECT_EQ(freed(), std::vector<int>{8});
         },
         {8, 7}},
        {"moved onto itself",
         [] {
             Handle a(7);
             Handle& same = a;
             // An assignment that freed its target before taking the source would give back 7 here
             // and leave a dead handle.
             a = std::move(same);
             EXPECT_EQ(a.get(), 7);
         },
         {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freed().clear();
        c.run();
        // run() has returned, so what the owners freed at scope end is in the log too.
        EXPECT_EQ(freed(), c.expected);
    }
}

namespace {

// A counted handle: duplicates count up, frees count down; every handle is 1.
int g_refs = 0;

// Returns the same handle, so only the counter tells a copy from the original.
int duplicateRef(int h) {
    ++g_refs;
    return h;
}

void freeRef(int) {
    --g_refs;
}

using Ref = Trovane::ref_handle<int, duplicateRef, freeRef>;

}  // namespace

// Copies take a reference of their own and every reference is given back once, whatever the
// owners do with each other.
TEST(RefHandle, BalancesItsReferences) {
    struct Case {
        const char* name;
        void (*run)();
    };
    const Case cases[] = {
        {"copied",
         [] {
             // The constructor takes over a reference without adding one, so the case counts it by
             // hand. The inner parentheses make the comma expression a single argument.
             Ref a((++g_refs, 1));
             Ref b(a);
             Ref c;
             c = b;
             EXPECT_EQ(g_refs, 3);
         }},
        {"moved",
         [] {
             Ref a((++g_refs, 1));
             Ref b(std::move(a));
             Ref c;
             c = std::move(b);
             EXPECT_FALSE(a);
             EXPECT_FALSE(b);
             EXPECT_EQ(g_refs, 1);
         }},
        {"assigned onto a holder",
         [] {
             Ref a((++g_refs, 1));
             Ref b((++g_refs, 1));
             b = a;
             // Two at the start, less the one b held, plus the one it takes from a.
             EXPECT_EQ(g_refs, 2);
         }},
        {"assigned to itself",
         [] {
             Ref a((++g_refs, 1));
             Ref& same = a;
             a = same;
             a = std::move(same);
             EXPECT_EQ(g_refs, 1);
             EXPECT_TRUE(a);
         }},
        {"empty copies",
         [] {
             Ref a;
             // Copying an empty owner must not call duplicateRef, which would count a reference
             // nobody gives back.
             Ref b(a);
             EXPECT_FALSE(b);
             EXPECT_EQ(g_refs, 0);
         }},
        {"released",
         [] {
             Ref a((++g_refs, 1));
             EXPECT_EQ(a.release(), 1);
             // After release() the reference belongs to the caller, so the case gives it back
             // itself.
             --g_refs;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_refs = 0;
        c.run();
        EXPECT_EQ(g_refs, 0);
    }
}

TEST(FreeDeleter, CallsTheFreeFunctionForAHeldPointerOnly) {
    freed().clear();
    int value = 5;
    {
        Trovane::unique_c_ptr<int, freeObject> held(&value);
        Trovane::unique_c_ptr<int, freeObject> empty;
    }
    EXPECT_EQ(freed(), std::vector<int>{5});
}

TEST(Secure, WipesInPlace) {
    // Short enough to sit in the string's inline buffer: wiped there too.
    std::string pin = "1234";
    const char* bytes = pin.data();
    Trovane::wipe(pin);
    EXPECT_TRUE(pin.empty());
    // bytes points into pin itself, so it can still be read after the wipe.
    EXPECT_EQ(std::string(bytes, 4), std::string(4, '\0'));

    unsigned char key[16];
    for (unsigned char& b : key) {
        b = 0xA5;
    }
    Trovane::secure_wipe(key, sizeof key);
    for (unsigned char b : key) {
        EXPECT_EQ(b, 0);
    }
    Trovane::secure_wipe(nullptr, 0);  // nothing to wipe

    Trovane::secure_string secret("pass");
    EXPECT_EQ(std::string(secret.data(), secret.size()), "pass");
    EXPECT_TRUE(Trovane::secure_string().empty());
}
