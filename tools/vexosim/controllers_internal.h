// Shared by the controller model files; not for the daemon or the tests.
#pragma once

#include "controllers.h"

#include <memory>
#include <optional>
#include <string>

namespace vexosim {

namespace detail {

// Upper-case hex pairs with blanks, as the macro texts write bytes.
std::string hexText(const Bytes& b);
// 0..15, or -1 for a character that is no hex digit (either case).
int hexDigit(char c);
// Whether `text` is a USB macro text with this type= field.
bool isUsbTextOfType(const std::string& text, const std::string& type);
// The bytes of a text written exactly as head + count groups of "%2.2X"
// (followed by a blank when `blankAfterEach`) + "[END]"; nullopt for any
// other text, lower-case digits included.
std::optional<Bytes> parseExactHexText(const std::string& text, const std::string& head,
                                       size_t count, bool blankAfterEach);

}  // namespace detail

// The model families kept in files of their own.
std::unique_ptr<Controller> makeZxy100Serial(const ControllerSpec& setup);
std::unique_ptr<Controller> makeZxy100Hid(const ControllerSpec& setup);
std::unique_ptr<Controller> makeTsharc(const ControllerSpec& setup);
std::unique_ptr<Controller> makeAr1xxx(const ControllerSpec& setup);
std::unique_ptr<Controller> makeTrs(const ControllerSpec& setup);
std::unique_ptr<Controller> makeDataModul(const ControllerSpec& setup);

}  // namespace vexosim
