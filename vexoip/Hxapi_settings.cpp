// The HxApi settings accessors and device validation, and the settings
// helpers the other families share (declared in Hxapi_internal.h).
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "ReadData.h"
#include "Store.h"
#include "settings2.h"

#include <stdio.h>
#include <string.h>

#include <string>

// ==== Settings accessors and device validation ==============================

// ---- Helpers shared with the other families (Hxapi_internal.h) ----

String DevicePath(int device) { return CStore::GetDeviceParmPath((unsigned char)device); }

bool ReadWholeSZ(String const& path, char const* name, String* value)
{
    return CStore::GetWhole(HxMachineRoot, path, name, "", *value);
}

bool ReadCopyableSZ(String const& path, char const* name, String* value)
{
    return ReadWholeSZ(path, name, value) && CStore::Accepts(path, name, *value);
}

unsigned int ReadDWORD(String const& path, char const* name)
{
    return CStore::Get(HxMachineRoot, path, name, 0u, 1);
}

bool CopyWhole(String const& value, char* buffer, int length)
{
    if (!buffer || length < 0 || value.GetLength() >= length)
        return false;
    memcpy(buffer, (char const*)value, value.GetLength() + 1);
    return true;
}

void TraceSZReturned(String const& value)
{
    if (gTraceLevel <= 0)
        return;
    TraceText("HxApiInit - HxApiGetSettingSZ returns -\n");
    TraceText(value);
    TraceText("\n");
}

namespace {

// The controller-table reads copy at most length bytes, zero-padded, so a
// value that fills the buffer has no terminator. A negative length or a
// null buffer writes nothing.
bool CopyBounded(String const& value, char* buffer, int length)
{
    if (!buffer || length < 0)
        return false;
    strncpy(buffer, value, (size_t)length);
    return true;
}

String ControllerTableOfDevice(int device)
{
    unsigned int controller = ReadDWORD(DevicePath(device), "Controller Id");
    return CStore::GetControllerTablePath((int)controller);
}

} // namespace

extern "C" int HxApiGetSettingSZ(int device, const char* name, char* buffer, int length)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    if (gTraceLevel > 0) {
        TraceText("HxApiGetSettingSZ called\n");
        TraceText("HxApiInit - HxApiGetSettingSZ called for -\n");
        TraceText(name);
        TraceText("\n");
    }
    String value;
    if (!ReadWholeSZ(DevicePath(device), name, &value) || !CopyWhole(value, buffer, length))
        return 0;
    TraceSZReturned(value);
    return 1;
}

extern "C" int HxApiReadSerialNumber(int device, char* buffer, int length)
{
    return HxApiGetSettingSZ(device, "EnumeratedSerial#", buffer, length);
}

extern "C" int HxApiGetSettingDWORD(int device, const char* name, int* value)
{
    ApiEntry entry("HxApiGetSettingDWORD called\n");
    if (entry.Refused())
        return 0;
    if (!value)
        return 0;
    *value = (int)ReadDWORD(DevicePath(device), name);
    String::OnIdle();
    return 1;
}

extern "C" int HxApiSetSettingSZ(int device, const char* name, const char* value)
{
    ApiEntry entry("HxApiSetSettingSZ called\n");
    if (entry.Refused())
        return 0;
    return CStore::Set(HxMachineRoot, DevicePath(device), name, value) ? 1 : 0;
}

extern "C" int HxApiSetSettingDWORD(int device, const char* name, int value)
{
    ApiEntry entry("HxApiSetSettingDWORD called\n");
    if (entry.Refused())
        return 0;
    return CStore::Set(HxMachineRoot, DevicePath(device), name, (unsigned int)value) ? 1 : 0;
}

extern "C" int HxApiGetGlobalSettingSZ(const char* name, char* buffer, int length)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    String value;
    if (!ReadWholeSZ(CStore::GetGlobalParmPath(), name, &value) || !CopyWhole(value, buffer, length))
        return 0;
    String::OnIdle();
    return 1;
}

extern "C" int HxApiGetGlobalSettingDWORD(const char* name, int* value)
{
    ApiEntry entry("HxApiGetGlobalSettingDWORD called\n");
    if (entry.Refused())
        return 0;
    if (!value)
        return 0;
    *value = (int)ReadDWORD(CStore::GetGlobalParmPath(), name);
    String::OnIdle();
    return 1;
}

extern "C" int HxApiSetGlobalSettingSZ(const char* name, const char* value)
{
    ApiEntry entry("HxApiSetGlobalSettingSZ called\n");
    if (entry.Refused())
        return 0;
    return CStore::Set(HxMachineRoot, CStore::GetGlobalParmPath(), name, value) ? 1 : 0;
}

extern "C" int HxApiSetGlobalSettingDWORD(const char* name, int value)
{
    ApiEntry entry("HxApiSetGlobalSettingDWORD called\n");
    if (entry.Refused())
        return 0;
    return CStore::Set(HxMachineRoot, CStore::GetGlobalParmPath(), name, (unsigned int)value) ? 1
                                                                                              : 0;
}

extern "C" int HxApiGetDefaultDWORD(int device, const char* name, int* value)
{
    ApiEntry entry("HxApiGetDefaultDWORD called\n");
    if (entry.Refused())
        return 0;
    if (!value)
        return 0;
    *value = (int)ReadDWORD(ControllerTableOfDevice(device), name);
    return 1;
}

extern "C" int HxApiGetDefaultSZ(int device, const char* name, char* buffer, int length)
{
    ApiEntry entry("HxApiGetDefaultSZ called\n");
    if (entry.Refused())
        return 0;
    String value;
    if (!ReadWholeSZ(ControllerTableOfDevice(device), name, &value))
        return 0;
    return CopyBounded(value, buffer, length) ? 1 : 0;
}

extern "C" int HxApiGetControllerDWORD(int controller, const char* name, int* value)
{
    ApiEntry entry("HxApiGetControllerDWORD called\n");
    if (entry.Refused())
        return 0;
    if (!value)
        return 0;
    *value = (int)ReadDWORD(CStore::GetControllerTablePath(controller), name);
    return 1;
}

extern "C" int HxApiGetControllerSZ(int controller, const char* name, char* buffer, int length)
{
    ApiEntry entry("HxApiGetControllerSZ called\n");
    if (entry.Refused())
        return 0;
    String value;
    if (!ReadWholeSZ(CStore::GetControllerTablePath(controller), name, &value))
        return 0;
    return CopyBounded(value, buffer, length) ? 1 : 0;
}

extern "C" void HxApiDeleteRegistryValueCached(int root, const char* path, const char* name)
{
    ApiEntry entry("HxApiDeleteRegistryValueCached called\n");
    if (entry.Refused())
        return;
    CStore::DeleteRegistryValueCached((unsigned int)root, path, name);
}

extern "C" int HxApiRegDeleteBranchCached(int root, const char* path)
{
    ApiEntry entry("HxApiRegDeleteBranchCached called\n");
    if (entry.Refused())
        return 0;
    CStore::RegDeleteBranchCached((unsigned int)root, path);
    return 1;
}

extern "C" void HxApiSetSettingSiliconMotion(const char* path, const char* name, unsigned int value)
{
    // Locked like its neighbours: the store relies on the API lock.
    ApiEntry entry;
    if (entry.Refused())
        return;
    if (path == nullptr || !RecordAddressesPath(path))
        return;
    CStore::Set(HxMachineRoot, path, name, value);
}

extern "C" void HxApiEnumAdhocValues(int device, HxAdhocValueCallback callback, void* context)
{
    ApiEntry entry("HxApiEnumAdhocValues called\n");
    if (entry.Refused())
        return;
    if (!callback)
        return;
    String path = DevicePath(device);
    String list;
    if (!ReadWholeSZ(path, "Ad Hoc Settings", &list))
        return;
    HxCArray<String, String> lines;
    HxSplitString(lines, list, String("\r\n"));
    for (int i = 0; i < lines.m_Size; ++i) {
        HxCArray<String, String> pieces;
        HxSplitString(pieces, lines.m_Data[i], String(";"));
        if (pieces.m_Size != 3)
            continue;
        String name = pieces.m_Data[0];
        if (pieces.m_Data[1] == "S") {
            // A value that cannot be read whole is not reported at all:
            // reported as "" it would pass for an empty one.
            String value;
            if (ReadWholeSZ(path, name, &value))
                callback(context, name, value, 0, 1);
        } else {
            callback(context, name, "", ReadDWORD(path, name), 0);
        }
    }
}

bool DeviceConfigured(int device)
{
    String path = DevicePath(device);
    // A type that cannot be read whole cannot show the device configured.
    String type;
    if (!ReadWholeSZ(path, "Controller Type", &type) || type.IsEmpty())
        return false;
    return ReadDWORD(path, "Logically Deleted") == 0;
}

extern "C" int HxApiValidateDevice(int device)
{
    ApiEntry entry("HxApiValidateDevice called\n");
    if (entry.Refused())
        return 0;
    return DeviceConfigured(device) ? 1 : 0;
}

SwitchOutcome SwitchOutcomeOf(RequestOutcome outcome)
{
    switch (outcome) {
    case RequestOutcome::Done: return SwitchOutcome::Done;
    case RequestOutcome::Refused: return SwitchOutcome::Refused;
    case RequestOutcome::NoReply: return SwitchOutcome::NoReply;
    default: return SwitchOutcome::NotSent;
    }
}

SwitchOutcome SwitchPointerOutput(unsigned char device, unsigned char flag, SwitchBy by)
{
    ApiEntry entry("HxApiMousePortInterfaceEnableEx called\n");
    if (entry.Refused())
        return SwitchOutcome::NotSent;
    if (by == SwitchBy::Caller)
        SupersedeKeptSwitches(CleanUpSwitch::PointerOutputOn, device);
    if (!CIOCtl::IsDriverOpen())
        return SwitchOutcome::NotSent;
    if (!HxApiValidateDevice(device))
        return SwitchOutcome::DeviceNotValid;
    _IoctlRequest* request = new _IoctlRequest;
    memset(request, 0, sizeof *request);
    request->code = 0x1B2524;
    request->device = device;
    request->inLength = 1;
    request->outLength = 0;
    request->data[0] = flag;
    const RequestOutcome outcome = CIOCtl::Request(*request, dummy);
    delete request;
    if (outcome == RequestOutcome::Done)
        DisabledDevicesChange(device, flag == 0);
    return SwitchOutcomeOf(outcome);
}

// Only the low byte of `enable` travels, and the same byte decides whether
// the device counts as disabled: 0x100 switches it off at the daemon, so it
// must be switched off again after a reconnection.
extern "C" int HxApiMousePortInterfaceEnableEx(int device, int enable)
{
    return SwitchPointerOutput((unsigned char)device, (unsigned char)enable, SwitchBy::Caller) ==
                   SwitchOutcome::Done
               ? 1
               : 0;
}

// Needs no lock once answered. The first answer reads the pending changes,
// which a setter on another thread may be changing at that very moment, so
// it is worked out under the API lock. Where the refusal rule holds (inside
// a data callback) the lock is only tried, since its holder may be waiting
// for this very thread; when it is busy the answer is worked out without
// it, as a call there always has been.
extern "C" int IsOrvo(void)
{
    if (orvoTested)
        return isOrvo ? 1 : 0;
    if (!ApiCallRefused()) {
        ApiEntry entry;
        return CStore::IsOrvo() ? 1 : 0;
    }
    if (!TryEnterApiLock())
        return CStore::IsOrvo() ? 1 : 0;
    const int answer = CStore::IsOrvo() ? 1 : 0;
    LeaveCriticalSection(&HxApiCriticalSection);
    return answer;
}

std::string Settings_GetSettingSZ(const std::string& key, const std::string& defaultValue)
{
    return Settings::GetSettingSZ(key, defaultValue, false);
}
