// Test double for Media Foundation's AAC encoder, which Wine lacks: a synchronous audio transform
// that records the types and calls it gets and turns every input into one made-up access unit.
// Register its factory in-process with MFTRegisterLocal (audio encoder, PCM to AAC).
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mftransform.h>

#include <mutex>
#include <string>
#include <vector>
#include <wrl/client.h>

namespace quillspring::testing {

struct FakeAacScript {
    // SetOutputType fails until the input type is set (a transform that wants input first).
    bool inputTypeFirst = false;
    // SetOutputType always fails.
    bool refuseOutputType = false;
    // ProcessInput answers MF_E_NOTACCEPTING this many times while an output waits.
    int notAccepting = 0;

    std::mutex mutex;
    std::vector<std::string> calls;
};

Microsoft::WRL::ComPtr<IClassFactory> MakeFakeAacFactory(FakeAacScript& script);

} // namespace quillspring::testing
