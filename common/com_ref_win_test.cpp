/*
 * Tests that AdoptRef takes over an existing reference without adding one. The tests use a
 * hand-written IUnknown whose count starts at 1 and which records its deletion in a flag the
 * caller owns. One test adopts a new object and checks that it is freed when the last ComPtr goes.
 * The other adopts a reference returned by QueryInterface and also checks that null stays null.
 */
#include "common/com_ref_win.h"

#include <windows.h>

#include <atomic>
#include <gtest/gtest.h>

namespace quillspring {
namespace {

// A COM object that tells how many references it holds and when it is freed.
class Counted final : public IUnknown {
public:
    explicit Counted(bool& freed) : freed_(freed) {}
    ~Counted() { freed_ = true; }
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (iid != __uuidof(IUnknown)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++count_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --count_;
        // Deleting at zero runs the destructor, which sets freed_. freed_ refers to the test's own
        // bool, so the flag outlives the object.
        if (left == 0) delete this;
        return left;
    }
    ULONG Count() const { return count_; }

private:
    bool& freed_;
    // The count starts at 1, like a new COM object, which is exactly the reference AdoptRef is
    // meant to take over.
    std::atomic<ULONG> count_{1};
};

TEST(AdoptRef, TakesTheCallersReferenceOverWithoutAddingOne) {
    bool freed = false;
    auto* object = new Counted(freed);
    {
        Microsoft::WRL::ComPtr<Counted> owner = AdoptRef(object);
        EXPECT_EQ(object->Count(), 1u);
        Microsoft::WRL::ComPtr<Counted> copy = owner;
        EXPECT_EQ(object->Count(), 2u);
    }
    EXPECT_TRUE(freed) << "the adopted reference was the last one";
}

TEST(AdoptRef, AdoptsAnOutParameterReferenceAndNull) {
    bool freed = false;
    Microsoft::WRL::ComPtr<Counted> source = AdoptRef(new Counted(freed));
    IUnknown* handed = nullptr;
    ASSERT_EQ(source->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&handed)), S_OK);
    {
        Microsoft::WRL::ComPtr<IUnknown> adopted = AdoptRef(handed);
        EXPECT_EQ(source->Count(), 2u);
    }
    EXPECT_EQ(source->Count(), 1u);
    EXPECT_FALSE(AdoptRef<IUnknown>(nullptr));
    source.Reset();
    EXPECT_TRUE(freed);
}

} // namespace
} // namespace quillspring
