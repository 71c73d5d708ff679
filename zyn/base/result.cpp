/*
 * Turns result codes into static English text and Windows error values into result codes. Both
 * text lookups choose a table by the code's facility and search it for the full 32-bit value; the
 * wider one serves the component facilities itself and passes the rest to the narrower one. They
 * differ on a miss: the narrower lookup gives a generic phrase, a miss in a component table gives
 * the empty range. The Windows translation uses a table of its own. The tables are constexpr and
 * no call changes any state, so calls need no order or locking.
 */
#include "zyn/base/result.h"

#include <string_view>

namespace zyn {
namespace {

using namespace std::string_view_literals;

// One row of a text table. Rows need no sorting, since Find compares them one by one; if a code
// were listed twice, its first row would win.
struct TextEntry {
  // The whole value with its failure bit, so 0x26440001 and 0xA6440001 are separate rows with
  // different texts.
  result_t code;
  // Refers to a string literal, so a returned range stays valid for the life of the program
  // without a copy. Its pointer must not be null, because GetResultCodeText reads null as a miss.
  std::string_view text;
};

// Lets the tables spell codes as unsigned hex. A failure such as 0xA6410001 exceeds the largest
// int32_t and would be a narrowing error inside the braces without this cast.
constexpr result_t Code(uint32_t bits) noexcept { return static_cast<result_t>(bits); }

constexpr std::string_view kUnknownResultCode = "Unknown result code"sv;

// Keeps the name and text of a list row and drops the bits, which the named constant already
// carries. The trailing comma separates the rows.
#define ZYN_RESULT_TEXT_ENTRY(name, bits, text) {name, text},

// General codes (facility 0).
constexpr TextEntry kGeneralTexts[] = {ZYN_GENERAL_RESULT_CODES(ZYN_RESULT_TEXT_ENTRY)};

// Platform codes (facility 1).
constexpr TextEntry kPlatformTexts[] = {ZYN_PLATFORM_RESULT_CODES(ZYN_RESULT_TEXT_ENTRY)};

#undef ZYN_RESULT_TEXT_ENTRY

// Facility 0x2641: tasks.
constexpr TextEntry kTaskTexts[] = {
    {Code(0x26410001u), "Request accepted"},
    {Code(0xA6410001u), "Task is pending removal"},
    {Code(0xA6410002u), "Task already exists"},
    {Code(0xA6410003u), "Task is disabled"},
    {Code(0xA6410004u), "Wrong task kind ('monitor' instead of 'on-demand' and vice versa)"},
    {Code(0xA6410005u), "Unknown task"},
    {Code(0xA6410006u), "Unkonwn task type"},
    {Code(0xA6410007u), "Unknown task session"},
    {Code(0xA6410008u), "Invalid task state"},
    {Code(0xA6410009u), "Storage error"},
    {Code(0xA641000Au), "Task configuration error"},
    {Code(0xA641000Bu), "Impersonation failed"},
    {Code(0xA641000Cu), "Logon failure"},
};

// Facility 0x2642: schedules.
constexpr TextEntry kScheduleTexts[] = {
    {Code(0xA6420001u), "Schedule is not set"},
    {Code(0xA6420002u), "Unknown time"},
};

// Facility 0x2643: settings storage.
constexpr TextEntry kSettingsStorageTexts[] = {
    {Code(0xA6430001u), "Settings not found in database"},
    {Code(0xA6430002u), "Settings serialization failed"},
    {Code(0xA6430003u), "Settings deserialization failed"},
    {Code(0xA6430004u), "Wrong settings revision"},
};

// The success code 0x26440001 and the failure 0xA6440017 say the same thing.
constexpr std::string_view kServiceNotAlive = "Service is not alive (but may be under construction or destruction)"sv;

// Facility 0x2644: service manager and service locator. 0xA644000F and
// 0xA644002F have no text.
constexpr TextEntry kServiceManagerTexts[] = {
    {Code(0x26440001u), kServiceNotAlive},
    {Code(0xA6440001u), "There are more then one service that provide the interface requested"},
    {Code(0xA6440002u), "Service is trying to request it's own interface"},
    {Code(0xA6440003u), "Can't find service specified"},
    {Code(0xA6440004u), "Can't find component specified"},
    {Code(0xA6440005u), "Settings management is disabled, QTV does not provide services, that requires the settings"},
    {Code(0xA6440006u),
     "Settings in storage have different type then type specified in component's configuration (attribute "
     "settings_type_id)"},
    {Code(0xA6440007u), "Service has no settings"},
    {Code(0xA6440008u), "Service does not support interface requested"},
    {Code(0xA6440009u), "Service does not support IXxxConstruct interface"},
    {Code(0xA644000Au), "Service does not support IXxxSettings interface"},
    {Code(0xA644000Bu), "Service does not support IObjectState interface"},
    {Code(0xA644000Cu), "Service does not support IStorageObjectState interface"},
    {Code(0xA644000Du), "Service does not support IUpdateDelegate interface"},
    {Code(0xA644000Eu), "Service does not support IStorageUpdateDelegate interface"},
    {Code(0xA6440010u), "Service object factory returned an error (IObjectFactory::CreateInstance)"},
    {Code(0xA6440011u), "Can't obtain updater::IUpdateableCategoriesProvider interface"},
    {Code(0xA6440012u), "Can't obtain storage::IDataStorageFactory interface"},
    {Code(0xA6440013u), "Update is already in progress"},
    {Code(0xA6440014u), "Service Manager is not available in service-locator provided"},
    {Code(0xA6440015u), "Service Manager's configuration contains an error(s), or it is not an xml-file"},
    {Code(0xA6440016u), "Configuration contains a service or a component, which is already registered"},
    {Code(0xA6440017u), kServiceNotAlive},
    {Code(0xA6440018u), "Service returned an error in IStorageObjectState::SetStorage"},
    {Code(0xA6440019u), "Service returned an error in IXxxConstruct::Construct or in IXxxSettings::SetSettings"},
    {Code(0xA644001Au),
     "Service returned an error in IUpdateDelegate::VerifyUpdate or in IStorageUpdateDelegate::VerifyUpdate"},
    {Code(0xA644001Bu), "Module does not export object factory v2"},
    {Code(0xA644001Cu), "External service creator returned an error (IServiceHandler::CreateService)"},
    {Code(0xA644001Du), "External service configurator returned an error (IServiceHandler::ConfigureService)"},
    {Code(0xA644001Eu), "The service is not locked. See IServiceManager::UnlockService for details"},
    {Code(0xA644001Fu), "Can't find category specified"},
    {Code(0xA6440020u), "Storage for service's bases is not found"},
    {Code(0xA6440021u), "Service returned an error in IObjectState::Verify"},
    {Code(0xA6440022u), "Can't put updatable file to cache"},
    {Code(0xA6440023u), "Module does not export 'zynGetObjectFactory' symbol"},
    {Code(0xA6440024u), "Can't get effective service settings"},
    {Code(0xA6440025u), "Can't create host for service"},
    {Code(0xA6440026u), "Category is of inappopriate type"},
    {Code(0xA6440027u), "Category of old service does not match category of updated service"},
    {Code(0xA6440028u), "Remoting sybsystem is not initialized"},
    {Code(0xA6440029u), "Can't find host specified"},
    {Code(0xA644002Au), "Can't find access point specified"},
    {Code(0xA644002Bu), "Access to access point is denied"},
    {Code(0xA644002Cu), "Host control access point is not available"},
    {Code(0xA644002Du), "Service is disabled"},
    {Code(0xA644002Eu), "There is no one or more than one access point that provide the service"},
    {Code(0xA6440030u), "An operation can not be completed because QTV cache is disabled by configuration"},
    {Code(0xA6440031u), "An operation is supported only in main host"},
    {Code(0xA6440032u), "A host process can not be opened"},
    {Code(0xA6440033u), "Attempt to modify settings declared as constant"},
    {Code(0xA6440034u), "Can't create update validator"},
    {Code(0xA6440035u),
     "Update validator returned an error in IUpdateDelegate::VerifyUpdate or in IStorageUpdateDelegate::VerifyUpdate"},
};

// Facility 0x2646: application host (the host's bring-up returns these).
constexpr TextEntry kHostTexts[] = {
    {Code(0xA6460001u), "Process couldn't be attached to Service Control Manager"},
    {Code(0xA6460002u), "Environment proxy creation failed"},
    {Code(0xA6460003u), "Tracer creation failed"},
    {Code(0xA6460004u), "Crash handler couldn't be initialized"},
    {Code(0xA6460005u), "Dump writer couldn't be initialized"},
    {Code(0xA6460006u), "System couldn't allocate enough resources"},
    {Code(0xA6460007u), "Application failed to change service state"},
    {Code(0xA6460008u), "Can't initialize some of basic services (allocator, service registry, serializer etc.)"},
    {Code(0xA6460009u), "Can't create environment"},
    {Code(0xA6460101u), "Dravel 'params' module couldn't be loaded"},
    {Code(0xA6460102u), "Dravel 'proxy-stub' module couldn't be loaded"},
    {Code(0xA6460201u), "Failed to create process to host a service or a task"},
};

// Facility 0x2645 has no texts.

ResultText ToRange(std::string_view text) noexcept { return ResultText{text.data(), text.size()}; }

// The entry's text, or the empty range {nullptr, 0} when `code` is not listed.
template <size_t N>
ResultText Find(const TextEntry (&table)[N], result_t code) noexcept {
  for (const TextEntry& e : table) {
    // Compares all 32 bits, so 0x26460003 misses although 0xA6460003 is listed.
    if (e.code == code) return ToRange(e.text);
  }
  return ResultText{nullptr, 0};
}

}  // namespace

// Searches at most one table, then replaces a miss with the generic phrase. The failure bit plays
// no part in choosing the table: 0x00000046 goes to the general table just like 0x80000046, but
// only the latter is found there.
ResultText GetResultCodeText(result_t code) noexcept {
  ResultText text{nullptr, 0};
  switch (ResultFacility(code)) {
    case 0:
      text = Find(kGeneralTexts, code);
      break;
    case 1:
      text = Find(kPlatformTexts, code);
      break;
    // Leaves the null range in place, so a facility without a table ends in the same fallback as a
    // missing row.
    default:
      break;
  }
  return text.text != nullptr ? text : ToRange(kUnknownResultCode);
}

// Tries the component tables first. A code missing from its component table returns the null range
// of Find directly and does not reach the generic phrase, so callers must be ready for a null
// pointer: 0xA644000F gives {nullptr, 0}.
ResultText GetResultCodeTextAll(result_t code) noexcept {
  switch (ResultFacility(code)) {
    case 0x2641:
      return Find(kTaskTexts, code);
    case 0x2642:
      return Find(kScheduleTexts, code);
    case 0x2643:
      return Find(kSettingsStorageTexts, code);
    case 0x2644:
      return Find(kServiceManagerTexts, code);
    case 0x2646:
      return Find(kHostTexts, code);
    // Facility 0x2645 lands here too, so 0xA6450001 gets the generic phrase and not the empty
    // range.
    default:
      return GetResultCodeText(code);
  }
}

namespace {

// Pairs a Windows error number with the code it becomes. Numbers may share a result, as 80 and 183
// both give eAlreadyExists, so the mapping cannot be reversed.
struct Win32Entry {
  uint32_t error;
  result_t result;
};

// Windows error numbers with a code of their own; every other one below
// 0x10000 keeps its number in facility 7.
constexpr Win32Entry kWin32Table[] = {
    {0, sOk},
    {1, eNotSupported},   // ERROR_INVALID_FUNCTION
    {50, eNotSupported},  // ERROR_NOT_SUPPORTED
    {2, eFileNotFound},
    {3, ePathNotFound},
    {53, ePathNotFound},   // ERROR_BAD_NETPATH
    {267, ePathNotFound},  // ERROR_DIRECTORY
    {5, eAccessDenied},
    {6, eInvalidHandle},
    {8, eOutOfMemory},
    {21, eNotReady},
    {24, eInvalidSize},  // ERROR_BAD_LENGTH
    {31, eUnspecified},  // ERROR_GEN_FAILURE
    {32, eSharingViolation},
    {33, eSharingViolation},  // ERROR_LOCK_VIOLATION
    {80, eAlreadyExists},     // ERROR_FILE_EXISTS
    {183, eAlreadyExists},    // ERROR_ALREADY_EXISTS
    {87, eInvalidArgument},
    {160, eInvalidArgument},  // ERROR_BAD_ARGUMENTS
    {111, eBufferTooSmall},   // ERROR_BUFFER_OVERFLOW
    {122, eBufferTooSmall},   // ERROR_INSUFFICIENT_BUFFER
    {234, eBufferTooSmall},   // ERROR_MORE_DATA
    {112, eOutOfSpace},
    {123, eInvalidPathName},
    {126, eModuleNotFound},
    {127, eSymbolNotFound},
    {393, eCloudFileRequestAborted},
    {637, eBadImageSignature},
    {995, eCancelled},
    {1168, eNotFound},
    {1347, eAnonymousTokenOpen},
    {1413, eInvalidIndex},
    {1450, eInsufficientResources},
    {1460, eTimeout},
    {1630, eInvalidType},
    {14001, eSxsIncorrect},
};

// Must agree with the 0x80070000 literal below, which carries the same 7 in its facility bits.
constexpr uint32_t kWin32Facility = 7;

}  // namespace

// Expects a Windows value. A framework code is not recognised: eInvalidArgument (0x80000046) has
// facility 0 and comes out as ePlatformError.
result_t Win32ErrorToResult(uint32_t error) noexcept {
  // Has to run first: 0 gets sOk from its row here, while the line after the loop would turn it
  // into 0x80070000, a failure.
  for (const Win32Entry& e : kWin32Table) {
    if (e.error == error) return e.result;
  }
  // The bound keeps the number within the low 16 bits, so the OR cannot disturb the facility: 1234
  // (0x4D2) becomes 0x800704D2.
  if (error < 0x10000u) return static_cast<result_t>(0x80070000u | error);
  // Values from 0x00010000 to 0x7FFFFFFF have bit 31 clear and count as success; whatever passes
  // this line is a failure.
  if (static_cast<result_t>(error) >= 0) return sOk;
  // The mask takes 12 bits where ResultFacility takes 15, so the bits above them are ignored:
  // 0xC0070002 still shows facility 7 and unwraps to 2.
  if (((error >> 16) & 0xFFFu) == kWin32Facility) {
    const uint32_t unwrapped = error & 0xFFFFu;
    // A failure HRESULT that carries error 0 would otherwise come out as
    // success; keep it a failure.
    if (unwrapped == 0) return ePlatformError;
    // Recurses once at most: the argument is now between 1 and 0xFFFF, so the nested call ends in
    // the table or at the 0x80070000 line. 0x80070005 gives eAccessDenied, while the unlisted
    // 0x800700C1 is rebuilt as itself.
    return Win32ErrorToResult(unwrapped);
  }
  return ePlatformError;
}

}  // namespace zyn
