// The word-organised models: TRS (raw bytes or class-device texts) and
// DataModul (class-device texts, two banks). Each is a table frame ->
// action -> answer.
#include "controllers_internal.h"

namespace vexosim {

namespace {

using namespace detail;

constexpr uint8_t kFrameStart = 0x0A;
constexpr size_t kTrsMemory = 128 * 1024;
constexpr size_t kDataModulMemory = 1022;
constexpr size_t kUpperBank = 512;

// The frame a request carries: its raw bytes (where the model takes them)
// or the payload of a class-device text, whose len= is not looked at.
std::optional<Bytes> frameOf(const ControllerRequest& r, bool rawRoad, std::string& via)
{
    if (r.code == kCodeSendData && rawRoad) {
        via = "";
        return r.data;
    }
    if ((r.code != kCodeSendMacro && r.code != kCodeSendMacroSync) || !r.hasText)
        return std::nullopt;
    std::optional<UsbMacro> m = parseUsbMacro(r.text);
    if (!m || !m->field("type") || *m->field("type") != "CLASS_DEVICE")
        return std::nullopt;
    via = "usb ";
    return m->payload;
}

bool frameIs(const Bytes& f, size_t size, uint8_t count, uint8_t command)
{
    return f.size() == size && f[0] == kFrameStart && f[1] == count && f[2] == command;
}

// One word-sized action of a table row.
struct WordRow {
    uint8_t command;
    size_t size;     // of the frame
    uint8_t count;   // its byte 1
    bool write;
    size_t bank;     // byte address of word 0
};

class WordModel : public Controller {
protected:
    WordModel(const ControllerSpec& setup, size_t memory, bool rawRoad, std::vector<WordRow> rows)
        : Controller(setup, Bytes(memory, 0xFF)), rawRoad_(rawRoad), rows_(std::move(rows))
    {
    }

    // The word address a frame names.
    virtual size_t word(const Bytes& f) const = 0;
    // The answer to a write once stored; nullopt: stored without one.
    virtual std::optional<Bytes> written(const Bytes& f) const = 0;
    // The answer to a read of `data`.
    virtual Bytes readAnswer(const Bytes& f, const Bytes& data) const = 0;

private:
    void handle(const ControllerRequest& r) override
    {
        std::string via;
        std::optional<Bytes> f = frameOf(r, rawRoad_, via);
        if (!f)
            return;
        claim();
        for (const WordRow& row : rows_) {
            if (frameIs(*f, row.size, row.count, row.command)) {
                take(row, *f, via);
                return;
            }
        }
        note(via + "not a frame of this controller: " + hexText(*f));
    }

    void take(const WordRow& row, const Bytes& f, const std::string& via)
    {
        size_t step = beginStep(hexText({row.command}), via + hexText(f));
        const size_t at = row.bank + 2 * word(f);
        if (at + 2 > memory_.size()) {
            note("word past the memory: no answer");
            return;
        }
        if (!row.write) {
            answer(step, readAnswer(f, readOut(step, at, 2)));
            return;
        }
        if (takes(step)) {
            memory_[at] = f[f.size() - 2];
            memory_[at + 1] = f[f.size() - 1];
        }
        if (std::optional<Bytes> a = written(f))
            answer(step, *a);
        else
            note("stored without an answer");
    }

    bool rawRoad_;
    std::vector<WordRow> rows_;
};

// 0A 05 57 lo hi d0 d1 and 0A 03 52 lo hi.
class TrsModel : public WordModel {
public:
    explicit TrsModel(const ControllerSpec& setup)
        : WordModel(setup, kTrsMemory, true, {{0x57, 7, 0x05, true, 0}, {0x52, 5, 0x03, false, 0}})
    {
    }

private:
    static constexpr size_t kSilentWord = 0x104;
    static constexpr size_t kSilentWithB011 = 0x102;

    size_t word(const Bytes& f) const override { return size_t(f[3]) | size_t(f[4]) << 8; }

    // The option words the library writes without awaiting an answer.
    std::optional<Bytes> written(const Bytes& f) const override
    {
        const size_t w = word(f);
        if (w == kSilentWord || (w == kSilentWithB011 && f[5] == 0x11 && f[6] == 0xB0))
            return std::nullopt;
        return Bytes{0x06, 0x77, f[3], f[4], f[5], f[6], 0x00};
    }

    Bytes readAnswer(const Bytes& f, const Bytes& data) const override
    {
        return {0x06, 0x72, f[3], f[4], data[0], data[1]};
    }
};

// Lower bank 0A 04 42 w d0 d1 / 0A 02 43 w; upper bank 0A 04 7A w d0 d1 /
// 0A 02 78 w.
class DataModulModel : public WordModel {
public:
    explicit DataModulModel(const ControllerSpec& setup)
        : WordModel(setup, kDataModulMemory, false,
                    {{0x42, 6, 0x04, true, 0},
                     {0x7A, 6, 0x04, true, kUpperBank},
                     {0x43, 4, 0x02, false, 0},
                     {0x78, 4, 0x02, false, kUpperBank}})
    {
    }

private:
    size_t word(const Bytes& f) const override { return f[3]; }

    std::optional<Bytes> written(const Bytes& f) const override
    {
        if (f[2] == 0x42)
            return Bytes{0x0A, 0x02, 0x58, f[3]};
        return Bytes{0x0A, 0x04, 0x7B, f[3]};
    }

    Bytes readAnswer(const Bytes& f, const Bytes& data) const override
    {
        return {0x0A, 0x04, f[2], f[3], data[0], data[1]};
    }
};

}  // namespace

std::unique_ptr<Controller> makeTrs(const ControllerSpec& setup)
{
    return std::make_unique<TrsModel>(setup);
}

std::unique_ptr<Controller> makeDataModul(const ControllerSpec& setup)
{
    return std::make_unique<DataModulModel>(setup);
}

}  // namespace vexosim
