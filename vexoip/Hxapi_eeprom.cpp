// The controller-EEPROM family's entry points. They run outside the API
// lock: the exchange lock of frameworkbasedeeprom.h is their guard, and
// every library call they make takes the API lock by itself.
#include "frameworkbasedeeprom.h"

#include "Hxapi.h"

#include <string.h>

#include <string>

namespace {

const char kForceEqualisation[] = "zxy100:forceequalisation";

// Compared as stored: a protocol written in capitals is not one of these.
bool Zxy100Device(uint8_t device)
{
    char protocol[64] = {};
    if (!HxApiGetSettingSZ(device, "EEPROM Protocol", protocol, sizeof protocol))
        return false;
    return strcmp(protocol, "zxy100-usb") == 0 || strcmp(protocol, "zxy100-serial") == 0;
}

}  // namespace

// A failure's text is dropped: gLastError keeps what it held.
extern "C" int HxApiCustomControllerAction(uint8_t device, const char* action, unsigned char* reply,
                                           int replyLength)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    if (action == nullptr || (reply == nullptr && replyLength > 0))
        return 0;
    if (strcmp(action, kForceEqualisation) != 0 || !Zxy100Device(device))
        return 0;
    const unsigned char payload[] = {0x00};
    std::string dropped;
    return SendZXY100(device, kZxy100Equalise, payload, sizeof payload, reply, replyLength, dropped) ? 1 : 0;
}
