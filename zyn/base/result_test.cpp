/*
 * Checks the result codes, their texts and the Windows error translation against tables of
 * expected values. Bit patterns and texts are repeated here as literals instead of being taken
 * from the header's lists, so an accidental change to a listed value or text makes a test fail.
 * The table-driven tests walk their rows with non-fatal checks and a trace that names the row, so
 * one run reports all rows that mismatch. Text ranges pass through a helper that makes the empty
 * range visible. The tests share only constant tables and can run in any order.
 */
#include "zyn/base/result.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Gives 0x and eight upper-case digits, padded with zeros, so 5 becomes 0x00000005. It serves the
// traces and the comparisons whose failure message should show hex and not signed decimal.
std::string Hex(uint32_t v) {
  // The output takes 11 bytes, 10 characters and the terminator, because a uint32_t has at most
  // eight hex digits.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// The range as a string; the empty range {nullptr, 0} reads "<none>" so that
// "no text" cannot pass for a text.
std::string View(zyn::ResultText t) {
  // The null pointer has to be caught before a string is built, since constructing std::string
  // from null with a non-zero length is undefined. The second marker tells a malformed range from
  // the regular empty one.
  if (t.text == nullptr) return t.length == 0 ? "<none>" : "<null text with a length>";
  // Builds from the length because the contract promises no terminator; a length that is too short
  // shows up as a cut text in the comparison.
  return std::string(t.text, t.length);
}

// Ties a header constant to the value and text it should have. With the constant and the bits as
// separate fields, the test can check the constant itself and not only the lookup made with it.
struct NamedCode {
  zyn::result_t constant;
  uint32_t bits;
  const char* text;
};

// Every named code, its bit pattern and its text exactly as the system prints it.
constexpr NamedCode kNamedCodes[] = {
    {zyn::sOk, 0x00000000u, "No error"},
    {zyn::sFalse, 0x00000001u, "False"},
    {zyn::eNoInterface, 0x80000001u, "Interface not supported"},
    {zyn::eUnexpected, 0x80000040u, "Unexpected"},
    {zyn::eOutOfMemory, 0x80000041u, "Out of memory"},
    {zyn::eNotSupported, 0x80000042u, "Not supported"},
    {zyn::eNotImplemented, 0x80000043u, "Not implemented"},
    {zyn::eBufferTooSmall, 0x80000044u, "Buffer too small"},
    {zyn::eAccessDenied, 0x80000045u, "Access denied"},
    {zyn::eInvalidArgument, 0x80000046u, "Invalid argument"},
    {zyn::eNotMatched, 0x8000004Au, "Not matched"},
    {zyn::eUnspecified, 0x8000004Bu, "Unspecified error"},
    {zyn::eNotFound, 0x8000004Cu, "Not found"},
    {zyn::eFound, 0x8000004Du, "Found"},
    {zyn::eLocked, 0x8000004Fu, "Locked"},
    {zyn::eNotLocked, 0x80000050u, "Not locked"},
    {zyn::eCancelled, 0x80000051u, "Operation cancelled"},
    {zyn::eMethodNotFound, 0x80000057u, "Method not found"},
    {zyn::eStackEmpty, 0x80000058u, "Stack is empty"},
    {zyn::eMediaError, 0x80000059u, "Media error"},
    {zyn::eInvalidSignature, 0x8000005Au, "Invalid signature"},
    {zyn::eInvalidVersion, 0x8000005Bu, "Invalid version"},
    {zyn::eInvalidSize, 0x8000005Cu, "Invalid size"},
    {zyn::eInvalidType, 0x8000005Du, "Invalid type"},
    {zyn::eInvalidIndex, 0x8000005Eu, "Invalid index"},
    {zyn::eOutOfSpace, 0x80000062u, "Out of space"},
    {zyn::eNotReady, 0x80000063u, "Not ready"},
    {zyn::eLessThan, 0x80000064u, "Less than"},
    {zyn::eMoreThan, 0x80000065u, "More than"},
    {zyn::eProhibited, 0x80000066u, "Prohibited"},
    {zyn::eAlreadyDone, 0x80000067u, "Already done"},
    {zyn::eNeedReboot, 0x80000068u, "Need reboot"},
    {zyn::eBasesCorrupted, 0x80000069u, "Bases corrupted"},
    {zyn::eInvalidState, 0x8000006Au, "Invalid state"},
    {zyn::eNotInitialized, 0x8000006Bu, "Not initialized"},
    {zyn::eInsufficientResources, 0x8000006Cu, "Insufficient resources"},
    {zyn::eInvalidResult, 0x80000071u, "Invalid result"},
    {zyn::eUnknownException, 0x80000072u, "Unknown exception"},
    {zyn::eMetaInfoNotFound, 0x80000076u, "Meta information not found"},
    {zyn::eNumericOverflow, 0x80000077u, "Numerical type overflow"},
    {zyn::eClassNotFound, 0x80000100u, "Class not found"},
    {zyn::eSettingsRequired, 0x80000101u, "Settings are required"},
    {zyn::eUnexpectedSettings, 0x80000102u, "Unexpected settings"},
    {zyn::eWrongSettingsType, 0x80000103u, "Wrong settings type"},
    {zyn::eWrongSettingsRevision, 0x80000104u, "Wrong settings revision"},
    {zyn::eSettingsNotFound, 0x80000105u, "Settings not found"},
    {zyn::eObjectUntrusted, 0x80000106u, "Object is untrusted"},
    {zyn::ePropertyNotFound, 0x80000180u, "Property not found"},
    {zyn::eTimeout, 0x80000221u, "Operation timeout"},
    {zyn::ePlatformError, 0x80010100u, "Unspecified platform error"},
    {zyn::eInvalidHandle, 0x80010101u, "Invalid handle"},
    {zyn::eFileNotFound, 0x80010102u, "File not found"},
    {zyn::ePathNotFound, 0x80010103u, "Path not found"},
    {zyn::eSharingViolation, 0x80010104u, "Sharing violation"},
    {zyn::eAlreadyExists, 0x80010105u, "Already exists"},
    {zyn::eWaitAbandoned, 0x80010106u, "Wait abandoned"},
    {zyn::eSymbolNotFound, 0x80010107u, "Symbol not found"},
    {zyn::eSxsIncorrect, 0x80010108u, "Sxs is incorrect"},
    {zyn::eInvalidPathName, 0x80010109u, "Invalid path name"},
    {zyn::eAnonymousTokenOpen, 0x80010110u, "Cannot open an anonymous level security token"},
    {zyn::eInvalidPassword, 0x80010111u, "Password is invalid"},
    {zyn::eModuleNotFound, 0x80010112u, "Module not found"},
    {zyn::eBadImageSignature, 0x80010113u, "System image bad signature"},
    {zyn::eCloudFileRequestAborted, 0x80010114u, "Cloud file request aborted"},
    {zyn::eMappingFailed, 0x80010115u, "Memory mapping failed"},
};

// Looks up each row's constant through both providers. Only the rows above are walked, so a code
// added to the header's lists is covered once it has a row here as well.
TEST(ResultCodeText, EveryNamedCodeHasItsText) {
  for (const NamedCode& row : kNamedCodes) {
    // Adds the row's code to any failure message of this pass. EXPECT does not end the test, so
    // the later rows are still checked.
    SCOPED_TRACE(Hex(row.bits));
    // Compared as unsigned bits because failures are negative as result_t: eNoInterface is
    // -2147483647 there, but 0x80000001 here.
    EXPECT_EQ(static_cast<uint32_t>(row.constant), row.bits);
    // The left side is a std::string, so the characters are compared and not the addresses of two
    // literals.
    EXPECT_EQ(View(zyn::GetResultCodeText(row.constant)), row.text);
    // The host's provider falls back to the same tables for facilities 0 and 1.
    EXPECT_EQ(View(zyn::GetResultCodeTextAll(row.constant)), row.text);
  }
}

// Pins the layout of a code: bit 31 alone decides between success and failure, and bits 16 to 30
// give the facility whatever bit 31 holds.
TEST(ResultCode, SuccessFailureAndFacility) {
  EXPECT_TRUE(ZYN_SUCCEEDED(zyn::sOk));
  // sFalse is 1, a success that is not zero, so code that compares a result with sOk does not test
  // for the same thing as ZYN_SUCCEEDED.
  EXPECT_TRUE(ZYN_SUCCEEDED(zyn::sFalse));
  EXPECT_TRUE(ZYN_SUCCEEDED(static_cast<zyn::result_t>(0x26440001u)));
  // Upper side of the sign boundary, the largest non-negative value. The lower side is 0x80000000,
  // the smallest negative value, which must count as a failure although its facility and code are
  // both 0.
  EXPECT_TRUE(ZYN_SUCCEEDED(static_cast<zyn::result_t>(0x7FFFFFFFu)));
  EXPECT_TRUE(ZYN_FAILED(zyn::eNoInterface));
  EXPECT_TRUE(ZYN_FAILED(static_cast<zyn::result_t>(0x80000000u)));
  EXPECT_FALSE(ZYN_FAILED(zyn::sFalse));
  EXPECT_EQ(zyn::ResultFacility(zyn::eUnexpected), 0u);
  EXPECT_EQ(zyn::ResultFacility(zyn::ePlatformError), 1u);
  // 0xA6460003 shifted right by 16 is 0xA646, and the 0x7FFF mask removes the failure bit to leave
  // 0x2646. The success form on the next line must give the same facility.
  EXPECT_EQ(zyn::ResultFacility(static_cast<zyn::result_t>(0xA6460003u)), 0x2646u);
  EXPECT_EQ(zyn::ResultFacility(static_cast<zyn::result_t>(0x26460003u)), 0x2646u);
  // With all the upper bits set, 0xFFFF after the shift becomes 0x7FFF, the highest facility the
  // mask lets through.
  EXPECT_EQ(zyn::ResultFacility(static_cast<zyn::result_t>(0xFFFF0000u)), 0x7FFFu);
}

// A component code and its text. It has no column for a constant because the header names only
// codes of facilities 0 and 1.
struct FacilityText {
  uint32_t code;
  const char* text;
};

// The host's component facilities, every listed code.
constexpr FacilityText kFacilityTexts[] = {
    {0x26410001u, "Request accepted"},
    {0xA6410001u, "Task is pending removal"},
    {0xA6410002u, "Task already exists"},
    {0xA6410003u, "Task is disabled"},
    {0xA6410004u, "Wrong task kind ('monitor' instead of 'on-demand' and vice versa)"},
    {0xA6410005u, "Unknown task"},
    {0xA6410006u, "Unkonwn task type"},
    {0xA6410007u, "Unknown task session"},
    {0xA6410008u, "Invalid task state"},
    {0xA6410009u, "Storage error"},
    {0xA641000Au, "Task configuration error"},
    {0xA641000Bu, "Impersonation failed"},
    {0xA641000Cu, "Logon failure"},
    {0xA6420001u, "Schedule is not set"},
    {0xA6420002u, "Unknown time"},
    {0xA6430001u, "Settings not found in database"},
    {0xA6430002u, "Settings serialization failed"},
    {0xA6430003u, "Settings deserialization failed"},
    {0xA6430004u, "Wrong settings revision"},
    {0x26440001u, "Service is not alive (but may be under construction or destruction)"},
    {0xA6440001u, "There are more then one service that provide the interface requested"},
    {0xA6440002u, "Service is trying to request it's own interface"},
    {0xA6440003u, "Can't find service specified"},
    {0xA6440004u, "Can't find component specified"},
    {0xA6440005u, "Settings management is disabled, QTV does not provide services, that requires the settings"},
    {0xA6440006u,
     "Settings in storage have different type then type specified in component's configuration (attribute "
     "settings_type_id)"},
    {0xA6440007u, "Service has no settings"},
    {0xA6440008u, "Service does not support interface requested"},
    {0xA6440009u, "Service does not support IXxxConstruct interface"},
    {0xA644000Au, "Service does not support IXxxSettings interface"},
    {0xA644000Bu, "Service does not support IObjectState interface"},
    {0xA644000Cu, "Service does not support IStorageObjectState interface"},
    {0xA644000Du, "Service does not support IUpdateDelegate interface"},
    {0xA644000Eu, "Service does not support IStorageUpdateDelegate interface"},
    {0xA6440010u, "Service object factory returned an error (IObjectFactory::CreateInstance)"},
    {0xA6440011u, "Can't obtain updater::IUpdateableCategoriesProvider interface"},
    {0xA6440012u, "Can't obtain storage::IDataStorageFactory interface"},
    {0xA6440013u, "Update is already in progress"},
    {0xA6440014u, "Service Manager is not available in service-locator provided"},
    {0xA6440015u, "Service Manager's configuration contains an error(s), or it is not an xml-file"},
    {0xA6440016u, "Configuration contains a service or a component, which is already registered"},
    {0xA6440017u, "Service is not alive (but may be under construction or destruction)"},
    {0xA6440018u, "Service returned an error in IStorageObjectState::SetStorage"},
    {0xA6440019u, "Service returned an error in IXxxConstruct::Construct or in IXxxSettings::SetSettings"},
    {0xA644001Au,
     "Service returned an error in IUpdateDelegate::VerifyUpdate or in IStorageUpdateDelegate::VerifyUpdate"},
    {0xA644001Bu, "Module does not export object factory v2"},
    {0xA644001Cu, "External service creator returned an error (IServiceHandler::CreateService)"},
    {0xA644001Du, "External service configurator returned an error (IServiceHandler::ConfigureService)"},
    {0xA644001Eu, "The service is not locked. See IServiceManager::UnlockService for details"},
    {0xA644001Fu, "Can't find category specified"},
    {0xA6440020u, "Storage for service's bases is not found"},
    {0xA6440021u, "Service returned an error in IObjectState::Verify"},
    {0xA6440022u, "Can't put updatable file to cache"},
    {0xA6440023u, "Module does not export 'zynGetObjectFactory' symbol"},
    {0xA6440024u, "Can't get effective service settings"},
    {0xA6440025u, "Can't create host for service"},
    {0xA6440026u, "Category is of inappopriate type"},
    {0xA6440027u, "Category of old service does not match category of updated service"},
    {0xA6440028u, "Remoting sybsystem is not initialized"},
    {0xA6440029u, "Can't find host specified"},
    {0xA644002Au, "Can't find access point specified"},
    {0xA644002Bu, "Access to access point is denied"},
    {0xA644002Cu, "Host control access point is not available"},
    {0xA644002Du, "Service is disabled"},
    {0xA644002Eu, "There is no one or more than one access point that provide the service"},
    {0xA6440030u, "An operation can not be completed because QTV cache is disabled by configuration"},
    {0xA6440031u, "An operation is supported only in main host"},
    {0xA6440032u, "A host process can not be opened"},
    {0xA6440033u, "Attempt to modify settings declared as constant"},
    {0xA6440034u, "Can't create update validator"},
    {0xA6440035u,
     "Update validator returned an error in IUpdateDelegate::VerifyUpdate or in IStorageUpdateDelegate::VerifyUpdate"},
    {0xA6460001u, "Process couldn't be attached to Service Control Manager"},
    {0xA6460002u, "Environment proxy creation failed"},
    {0xA6460003u, "Tracer creation failed"},
    {0xA6460004u, "Crash handler couldn't be initialized"},
    {0xA6460005u, "Dump writer couldn't be initialized"},
    {0xA6460006u, "System couldn't allocate enough resources"},
    {0xA6460007u, "Application failed to change service state"},
    {0xA6460008u, "Can't initialize some of basic services (allocator, service registry, serializer etc.)"},
    {0xA6460009u, "Can't create environment"},
    {0xA6460101u, "Dravel 'params' module couldn't be loaded"},
    {0xA6460102u, "Dravel 'proxy-stub' module couldn't be loaded"},
    {0xA6460201u, "Failed to create process to host a service or a task"},
};

// Sends each component code through both providers, which must disagree: the wide one finds the
// text in the component's table, while the general one has no table for the facility and answers
// with its fallback phrase.
TEST(ResultCodeTextAll, ComponentFacilitiesFromTheirTables) {
  for (const FacilityText& row : kFacilityTexts) {
    SCOPED_TRACE(Hex(row.code));
    const auto code = static_cast<zyn::result_t>(row.code);
    EXPECT_EQ(View(zyn::GetResultCodeTextAll(code)), row.text);
    // The general provider knows none of the component facilities.
    EXPECT_EQ(View(zyn::GetResultCodeText(code)), "Unknown result code");
  }
}

// The two codes differ in the failure bit and in the low 16 bits (0x0001 against 0x0017). Lookups
// compare the full value, so each needs a row of its own, and this test keeps the wording of the
// two rows equal.
TEST(ResultCodeTextAll, SuccessAndFailureShareOneText) {
  const zyn::ResultText success = zyn::GetResultCodeTextAll(static_cast<zyn::result_t>(0x26440001u));
  const zyn::ResultText failure = zyn::GetResultCodeTextAll(static_cast<zyn::result_t>(0xA6440017u));
  EXPECT_EQ(View(success), "Service is not alive (but may be under construction or destruction)");
  EXPECT_EQ(View(success), View(failure));
}

struct LookupCase {
  const char* name;
  uint32_t code;
  const char* text;      // GetResultCodeText
  const char* text_all;  // GetResultCodeTextAll
};

constexpr LookupCase kLookupCases[] = {
    {"gap in the general table", 0x80000047u, "Unknown result code", "Unknown result code"},
    {"general code bits without the failure flag", 0x00000046u, "Unknown result code", "Unknown result code"},
    {"platform facility, code 0 (a success)", 0x00010000u, "Unknown result code", "Unknown result code"},
    {"gap in the platform table", 0x8001010Au, "Unknown result code", "Unknown result code"},
    {"Windows error in HRESULT form", 0x80070005u, "Unknown result code", "Unknown result code"},
    {"host facility, listed", 0xA6460003u, "Unknown result code", "Tracer creation failed"},
    {"host facility, unlisted", 0xA6460010u, "Unknown result code", "<none>"},
    {"host facility, listed code without the failure flag", 0x26460003u, "Unknown result code", "<none>"},
    {"service manager, no text for 0x0F", 0xA644000Fu, "Unknown result code", "<none>"},
    {"service manager, no text for 0x2F", 0xA644002Fu, "Unknown result code", "<none>"},
    {"service manager, past the table", 0xA6440036u, "Unknown result code", "<none>"},
    {"tasks, past the table", 0xA641000Du, "Unknown result code", "<none>"},
    {"schedules, unlisted", 0xA6420003u, "Unknown result code", "<none>"},
    {"settings storage, unlisted", 0xA6430005u, "Unknown result code", "<none>"},
    {"facility 0x2645 has no table", 0xA6450001u, "Unknown result code", "Unknown result code"},
    {"facility 0x2640 is not a component facility", 0xA6400001u, "Unknown result code", "Unknown result code"},
    {"facility 0x2647 is not a component facility", 0xA6470001u, "Unknown result code", "Unknown result code"},
    {"highest facility", 0xFFFF0001u, "Unknown result code", "Unknown result code"},
};

// Covers the misses, plus one code that only the wide provider knows (0xA6460003), which shows the
// two answers side by side.
TEST(ResultCodeText, UnlistedCodes) {
  for (const LookupCase& row : kLookupCases) {
    // Traces the description, since the hex value alone would not tell which edge the row stands
    // for.
    SCOPED_TRACE(row.name);
    const auto code = static_cast<zyn::result_t>(row.code);
    EXPECT_EQ(View(zyn::GetResultCodeText(code)), row.text);
    // For a gap such as 0xA644000F, the generic phrase here would mean that the component branch
    // had begun to fall back to the general provider.
    EXPECT_EQ(View(zyn::GetResultCodeTextAll(code)), row.text_all);
  }
}

// Assigns both functions to one pointer of the provider type, so the test stops compiling if
// either signature drifts from it. Both functions are noexcept and the pointer type is not, a
// conversion that C++17 makes implicitly.
TEST(ResultCodeText, UsableAsTextProvider) {
  zyn::ResultTextProvider provider = &zyn::GetResultCodeText;
  EXPECT_EQ(View(provider(zyn::eInvalidArgument)), "Invalid argument");
  provider = &zyn::GetResultCodeTextAll;
  // Facility 0x2646 has texts only in the wide provider, so this hit proves that the pointer now
  // leads there.
  EXPECT_EQ(View(provider(static_cast<zyn::result_t>(0xA6460009u))), "Can't create environment");
}

// A Windows value and the translation expected for it. The results are raw bits and not named
// constants, so a constant whose value changed would be noticed here too.
struct Win32Case {
  const char* name;
  // Either a plain error number or a whole HRESULT; the function takes both through the same
  // parameter and tells them apart by value.
  uint32_t error;
  uint32_t result;
};

// The groups follow the branches of Win32ErrorToResult in the order it tests them. 0xFFFF and
// 0x00010000 sit on the two sides of the limit for plain numbers. 0x8007007B unwraps to 123, which
// is listed and gives 0x80010109; 0x800700C1 unwraps to 193, which is not listed, and is wrapped
// again into the same value. 0x80000046 shows that a framework code passed in by mistake does not
// survive the translation.
constexpr Win32Case kWin32Cases[] = {
    // Every listed Windows error.
    {"ERROR_SUCCESS", 0, 0x00000000u},
    {"ERROR_INVALID_FUNCTION", 1, 0x80000042u},
    {"ERROR_NOT_SUPPORTED", 50, 0x80000042u},
    {"ERROR_FILE_NOT_FOUND", 2, 0x80010102u},
    {"ERROR_PATH_NOT_FOUND", 3, 0x80010103u},
    {"ERROR_BAD_NETPATH", 53, 0x80010103u},
    {"ERROR_DIRECTORY", 267, 0x80010103u},
    {"ERROR_ACCESS_DENIED", 5, 0x80000045u},
    {"ERROR_INVALID_HANDLE", 6, 0x80010101u},
    {"ERROR_NOT_ENOUGH_MEMORY", 8, 0x80000041u},
    {"ERROR_NOT_READY", 21, 0x80000063u},
    {"ERROR_BAD_LENGTH", 24, 0x8000005Cu},
    {"ERROR_GEN_FAILURE", 31, 0x8000004Bu},
    {"ERROR_SHARING_VIOLATION", 32, 0x80010104u},
    {"ERROR_LOCK_VIOLATION", 33, 0x80010104u},
    {"ERROR_FILE_EXISTS", 80, 0x80010105u},
    {"ERROR_ALREADY_EXISTS", 183, 0x80010105u},
    {"ERROR_INVALID_PARAMETER", 87, 0x80000046u},
    {"ERROR_BAD_ARGUMENTS", 160, 0x80000046u},
    {"ERROR_BUFFER_OVERFLOW", 111, 0x80000044u},
    {"ERROR_INSUFFICIENT_BUFFER", 122, 0x80000044u},
    {"ERROR_MORE_DATA", 234, 0x80000044u},
    {"ERROR_DISK_FULL", 112, 0x80000062u},
    {"ERROR_INVALID_NAME", 123, 0x80010109u},
    {"ERROR_MOD_NOT_FOUND", 126, 0x80010112u},
    {"ERROR_PROC_NOT_FOUND", 127, 0x80010107u},
    {"cloud file request aborted (393)", 393, 0x80010114u},
    {"bad image signature (637)", 637, 0x80010113u},
    {"ERROR_OPERATION_ABORTED", 995, 0x80000051u},
    {"ERROR_NOT_FOUND", 1168, 0x8000004Cu},
    {"ERROR_CANT_OPEN_ANONYMOUS", 1347, 0x80010110u},
    {"ERROR_INVALID_INDEX", 1413, 0x8000005Eu},
    {"ERROR_NO_SYSTEM_RESOURCES", 1450, 0x8000006Cu},
    {"ERROR_TIMEOUT", 1460, 0x80000221u},
    {"unsupported type (1630)", 1630, 0x8000005Du},
    {"side-by-side configuration (14001)", 14001, 0x80010108u},
    // Unlisted errors keep their number in facility 7.
    {"unlisted 1234", 1234, 0x800704D2u},
    {"unlisted 4", 4, 0x80070004u},
    {"unlisted, largest below 0x10000", 0xFFFFu, 0x8007FFFFu},
    // Other non-negative values are successes.
    {"0x00050000 is not an error number", 0x00050000u, 0x00000000u},
    {"first value past the error numbers", 0x00010000u, 0x00000000u},
    {"largest non-negative", 0x7FFFFFFFu, 0x00000000u},
    // Failure HRESULTs of facility 7 are unwrapped and translated again.
    {"HRESULT access denied", 0x80070005u, 0x80000045u},
    {"HRESULT invalid name", 0x8007007Bu, 0x80010109u},
    {"HRESULT not found", 0x80070490u, 0x8000004Cu},
    {"HRESULT unlisted (bad exe format) comes back unchanged", 0x800700C1u, 0x800700C1u},
    {"HRESULT with more severity bits set", 0xC0070002u, 0x80010102u},
    // A failure that carries error 0 must not turn into success.
    {"HRESULT of facility 7 with error 0", 0x80070000u, 0x80010100u},
    // Any other failure is a platform error.
    {"E_FAIL", 0x80004005u, 0x80010100u},
    {"framework failure code", 0x80000046u, 0x80010100u},
    {"facility 8", 0x80080005u, 0x80010100u},
    {"all ones", 0xFFFFFFFFu, 0x80010100u},
};

// The rows reach each return of the function, including the recursive one, so a new branch there
// calls for a new group of rows in the table.
TEST(Win32ErrorToResult, Table) {
  for (const Win32Case& row : kWin32Cases) {
    SCOPED_TRACE(row.name);
    // Both sides go through Hex so that a mismatch prints 0x80010100 and not -2147417856.
    EXPECT_EQ(Hex(static_cast<uint32_t>(zyn::Win32ErrorToResult(row.error))), Hex(row.result));
  }
}

}  // namespace
