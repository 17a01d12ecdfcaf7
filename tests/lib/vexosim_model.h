// The stand-in's controller models driven directly, as the daemon drives
// them for each request a model takes, for the stand-in's own tests.
#ifndef TESTS_LIB_VEXOSIM_MODEL_H
#define TESTS_LIB_VEXOSIM_MODEL_H

#include "vexosim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vexosimtest {

using namespace vexosim;

// The library's serial-number poll, which Model::poll sends.
inline const std::string kZiruvodoPoll =
    "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";

// Drives a model directly, as the daemon does for each request it takes.
class Model {
public:
    explicit Model(const ControllerSpec& setup) : c_(Controller::create(setup)) {}

    ControllerResult text(const std::string& t, uint32_t code = kCodeSendMacroSync)
    {
        ControllerRequest r;
        r.index = ++index_;
        r.code = code;
        r.data = encodeWidenedText(t);
        r.hasText = true;
        r.text = t;
        return c_->onRequest(r);
    }

    ControllerResult bytes(const Bytes& b)
    {
        ControllerRequest r;
        r.index = ++index_;
        r.code = kCodeSendData;
        r.data = b;
        return c_->onRequest(r);
    }

    // Reply data of the next poll, which must be taken.
    Bytes poll()
    {
        ControllerResult res = text(kZiruvodoPoll);
        EXPECT_TRUE(res.claimed);
        EXPECT_EQ(res.status, 1);
        return res.replyData;
    }

    Controller& operator*() { return *c_; }
    Controller* operator->() { return c_.get(); }

private:
    std::unique_ptr<Controller> c_;
    uint64_t index_ = 0;
};

// Every answer of the request, joined.
inline Bytes answered(const ControllerResult& res)
{
    Bytes out;
    for (const ControllerAnswer& a : res.answers)
        out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    return out;
}

}  // namespace vexosimtest

#endif
