// The stand-in for the macOS frameworks: records every call as a line and
// answers with what the test set (see standin.h).
#include "standin.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <objc/runtime.h>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktopinput/json_writer.h"

// Opaque on the platform; here each object is just its identity.
struct StandinEvent {
  int id = 0;
};
struct StandinDictionary {
  int id = 0;
  // The pointers are borrowed as the caller passed them: nothing is retained, and they are
  // rendered through Object, which compares addresses and never reads behind them.
  std::vector<std::pair<const void*, const void*>> entries;
};
struct StandinString {
  const char* name;
};
struct StandinBoolean {
  const char* name;
};
struct objc_class {
  const char* name;
};
struct objc_selector {
  std::string name;
};

namespace {

using desktopinput::standin::Creation;

// Object knows these constants by address, so they carry no id, and a CFRelease of one is recorded
// as a fault.
const StandinString kPromptKey{"kAXTrustedCheckOptionPrompt"};
const StandinBoolean kTrue{"kCFBooleanTrue"};
const StandinBoolean kFalse{"kCFBooleanFalse"};
objc_class kNSEventClass{"NSEvent"};

// All that the tests set and the calls leave behind; the initialisers are the answers given until
// a test changes them.
struct State {
  std::vector<std::string> calls;
  std::deque<StandinEvent> events;  // a deque keeps the addresses handed out
  // Like events, not shrunk before Reset, so an address stays valid and unique even after its
  // object is released.
  std::deque<StandinDictionary> dictionaries;
  std::map<const void*, int> ids;
  // One count per object made, so the size is also the last id given; object #3 is counted at
  // index 2.
  std::vector<int> releases;  // by id - 1
  std::vector<std::string> faults;

  // Counts failed creations too, so it can run ahead of the ids: if the second attempt fails, the
  // third one makes object #2.
  int attempts = 0;
  std::set<int> failAt;
  std::set<Creation> failKinds;

  CGPoint pointer{0, 0};
  bool trusted = false;
  std::vector<CGDirectDisplayID> displays;
  CGError displayResult = kCGErrorSuccess;
  std::map<CGDirectDisplayID, CGRect> bounds;
  double interval = 0.5;
  bool appKit = true;
  std::function<void(int)> afterPost;
  int posts = 0;

  // Map nodes do not move, so a SEL, which points at a value in here, stays good as more names are
  // added.
  std::map<std::string, objc_selector, std::less<>> selectors;
  // Popping does not remove a token, so a second pop of the same pool is still named rather than
  // "unknown".
  std::deque<int> pools;    // tokens handed out
  std::vector<int> pushed;  // pools not yet popped, innermost last
};

State& S() {
  static State state;
  return state;
}

// Outside State, so that Reset does not stop the logging. Being constant-initialised, it already
// holds -1 before any dynamic initialiser runs, so the descriptor that call_log.cpp sets during
// start-up is not overwritten, whatever the link order.
int calls_fd = -1;  // WriteCallsTo

// NaN is tested before the sign because NaN < 0 is false and would otherwise be written as "inf".
std::string Number(double v) {
  std::string s;
  if (!desktopinput::AppendNumber(v, &s)) s = std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
  return s;
}

// With overloads for double and both 64-bit integers, a plain int or uint32_t argument would be
// ambiguous; that is why callers cast first.
std::string Number(long long v) { return std::to_string(v); }
std::string Number(unsigned long long v) { return std::to_string(v); }

std::string Hex(unsigned long long v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return "0x" + std::string(buf, r.ptr);
}

std::string Point(CGPoint p) { return "(" + Number(p.x) + ", " + Number(p.y) + ")"; }

// Names a pointer for the log without dereferencing it: constants by name, registered objects as
// "#id", anything else as "unknown".
std::string Object(const void* p) {
  if (p == nullptr) return "null";
  if (p == &kPromptKey) return kPromptKey.name;
  if (p == &kTrue) return kTrue.name;
  if (p == &kFalse) return kFalse.name;
  auto it = S().ids.find(p);
  if (it == S().ids.end()) return "unknown";
  std::string name = "#" + std::to_string(it->second);
  // Reflects the moment of the call. CFRelease logs before it counts, so a first release reads
  // "CFRelease(#1)" and a second one "CFRelease(#1(released))".
  if (S().releases[it->second - 1] > 0) name += "(released)";
  return name;
}

// A value outside the list is written as its decimal number, so an unlisted mouse button 4 appears
// as "4" instead of being lost.
template <typename T>
std::string Named(T value, std::initializer_list<std::pair<T, const char*>> names) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return Number(static_cast<long long>(value));
}

std::string EventTypeName(CGEventType t) {
  return Named(t, {{kCGEventNull, "kCGEventNull"},
                   {kCGEventLeftMouseDown, "kCGEventLeftMouseDown"},
                   {kCGEventLeftMouseUp, "kCGEventLeftMouseUp"},
                   {kCGEventRightMouseDown, "kCGEventRightMouseDown"},
                   {kCGEventRightMouseUp, "kCGEventRightMouseUp"},
                   {kCGEventMouseMoved, "kCGEventMouseMoved"},
                   {kCGEventLeftMouseDragged, "kCGEventLeftMouseDragged"},
                   {kCGEventRightMouseDragged, "kCGEventRightMouseDragged"},
                   {kCGEventKeyDown, "kCGEventKeyDown"},
                   {kCGEventKeyUp, "kCGEventKeyUp"},
                   {kCGEventScrollWheel, "kCGEventScrollWheel"},
                   {kCGEventOtherMouseDown, "kCGEventOtherMouseDown"},
                   {kCGEventOtherMouseUp, "kCGEventOtherMouseUp"},
                   {kCGEventOtherMouseDragged, "kCGEventOtherMouseDragged"}});
}

std::string ErrorName(CGError e) {
  return Named(e, {{kCGErrorSuccess, "kCGErrorSuccess"},
                   {kCGErrorFailure, "kCGErrorFailure"},
                   {kCGErrorIllegalArgument, "kCGErrorIllegalArgument"}});
}

std::string Entries(const StandinDictionary& d) {
  std::string out = "{";
  for (const auto& [key, value] : d.entries) {
    // A size above 1 means that something follows the opening brace, so the separator goes only
    // between entries.
    if (out.size() > 1) out += ", ";
    out += Object(key) + ": " + Object(value);
  }
  return out + "}";
}

void Record(std::string line) {
  if (calls_fd >= 0) {
    // Line and newline go out in one unbuffered write, so a process that is killed later has
    // already left its line in the file, and appending processes do not split each other's lines
    // at the newline.
    const std::string out = line + "\n";
    (void)!write(calls_fd, out.data(), out.size());
  }
  S().calls.push_back(std::move(line));
}

// Counts the attempt and says whether the test wants it to fail.
bool Fails(Creation kind) {
  State& s = S();
  ++s.attempts;
  // The count was raised first, so 1 means the first creation since Reset. Each creating function
  // must come through here exactly once, or the numbers given to FailCreation shift.
  return s.failAt.count(s.attempts) > 0 || s.failKinds.count(kind) > 0;
}

// Gives the object the next id, starting at 1. The address must be final, since it is the key by
// which Object and CFRelease find the object again.
int Register(const void* object) {
  State& s = S();
  s.releases.push_back(0);
  int id = static_cast<int>(s.releases.size());
  s.ids[object] = id;
  return id;
}

CGEventRef NewEvent(Creation kind) {
  // A failed creation registers nothing, so LifetimeFaults does not expect a release for it.
  if (Fails(kind)) return nullptr;
  StandinEvent& e = S().events.emplace_back();
  e.id = Register(&e);
  return &e;
}

}  // namespace

extern "C" {

// Only the addresses matter: CFDictionaryCreate compares against them to log the names. The extern
// declarations in the header give these const objects external linkage, which const alone would
// not.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};
const CFBooleanRef kCFBooleanTrue = &kTrue;
const CFBooleanRef kCFBooleanFalse = &kFalse;
// Not const, as the platform declares it.
CFStringRef kAXTrustedCheckOptionPrompt = &kPromptKey;

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  StandinDictionary entries;
  for (CFIndex i = 0; i < numValues && keys != nullptr && values != nullptr; ++i) {
    entries.entries.emplace_back(keys[i], values[i]);
  }
  // Rendered before the outcome is known, so that a failed creation logs its arguments too, and
  // before the entries are moved into the stored dictionary. Null key or value arrays give "{}",
  // while numValues is still logged as passed.
  std::string line =
      "CFDictionaryCreate(" + Object(allocator) + ", " + Entries(entries) + ", " +
      Number(static_cast<long long>(numValues)) + ", " +
      (keyCallBacks == &kCFTypeDictionaryKeyCallBacks ? "&kCFTypeDictionaryKeyCallBacks"
                                                      : Object(keyCallBacks)) +
      ", " +
      (valueCallBacks == &kCFTypeDictionaryValueCallBacks ? "&kCFTypeDictionaryValueCallBacks"
                                                          : Object(valueCallBacks)) +
      ") -> ";
  if (Fails(Creation::kDictionary)) {
    Record(line + "null");
    return nullptr;
  }
  StandinDictionary& d = S().dictionaries.emplace_back(std::move(entries));
  d.id = Register(&d);
  Record(line + Object(&d));
  return &d;
}

// Only counts: the object is kept, so its address is not reused and later uses can be marked as
// released. Null, the constants and unregistered pointers become faults at once; a surplus release
// shows up in LifetimeFaults.
void CFRelease(CFTypeRef cf) {
  State& s = S();
  Record("CFRelease(" + Object(cf) + ")");
  auto it = s.ids.find(cf);
  if (it == s.ids.end()) {
    s.faults.push_back("release of " + Object(cf));
    return;
  }
  ++s.releases[it->second - 1];
}

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
  std::string args = Object(options);
  // The entries are read only if the address is registered, since reading through an unknown
  // pointer would be undefined. A typical argument then reads "#1 {kAXTrustedCheckOptionPrompt:
  // kCFBooleanTrue}".
  if (options != nullptr && S().ids.count(options) > 0) args += " " + Entries(*options);
  Record("AXIsProcessTrustedWithOptions(" + args + ") -> " + (S().trusted ? "true" : "false"));
  return S().trusted ? 1 : 0;
}

CGEventRef CGEventCreate(CGEventSourceRef source) {
  // Created before the line is recorded, because the line ends with the new object's id or "null".
  CGEventRef e = NewEvent(Creation::kEvent);
  Record("CGEventCreate(" + Object(source) + ") -> " + Object(e));
  return e;
}

// The answer comes from SetPointerLocation whatever event is passed; mouse events and
// CGEventSetLocation do not change it.
CGPoint CGEventGetLocation(CGEventRef event) {
  Record("CGEventGetLocation(" + Object(event) + ") -> " + Point(S().pointer));
  return S().pointer;
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton) {
  CGEventRef e = NewEvent(Creation::kMouseEvent);
  Record("CGEventCreateMouseEvent(" + Object(source) + ", " + EventTypeName(mouseType) + ", " +
         Point(mouseCursorPosition) + ", " +
         Named(mouseButton, {{kCGMouseButtonLeft, "kCGMouseButtonLeft"},
                             {kCGMouseButtonRight, "kCGMouseButtonRight"},
                             {kCGMouseButtonCenter, "kCGMouseButtonCenter"}}) +
         ") -> " + Object(e));
  return e;
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...) {
  // The first wheel is a named parameter, so the variadic loop starts at 1. With wheelCount 2 and
  // values -3 and 5 the line holds "2, -3, 5".
  std::string wheels = Number(static_cast<long long>(wheel1));
  va_list more;
  va_start(more, wheel1);
  // The platform takes at most three wheels; read exactly those passed.
  for (uint32_t i = 1; i < wheelCount && i < 3; ++i) {
    wheels += ", " + Number(static_cast<long long>(va_arg(more, int)));
  }
  va_end(more);
  CGEventRef e = NewEvent(Creation::kScrollWheelEvent);
  Record("CGEventCreateScrollWheelEvent(" + Object(source) + ", " +
         Named(units, {{kCGScrollEventUnitPixel, "kCGScrollEventUnitPixel"},
                       {kCGScrollEventUnitLine, "kCGScrollEventUnitLine"}}) +
         ", " + Number(static_cast<long long>(wheelCount)) + ", " + wheels + ") -> " + Object(e));
  return e;
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown) {
  CGEventRef e = NewEvent(Creation::kKeyboardEvent);
  Record("CGEventCreateKeyboardEvent(" + Object(source) + ", " +
         Number(static_cast<long long>(virtualKey)) + ", " + (keyDown ? "true" : "false") +
         ") -> " + Object(e));
  return e;
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
  Record("CGEventSetIntegerValueField(" + Object(event) + ", " +
         Named(field, {{kCGMouseEventClickState, "kCGMouseEventClickState"}}) + ", " +
         Number(static_cast<long long>(value)) + ")");
}

void CGEventSetLocation(CGEventRef event, CGPoint location) {
  Record("CGEventSetLocation(" + Object(event) + ", " + Point(location) + ")");
}

void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength,
                                     const UniChar* unicodeString) {
  // Keeps a null pointer ("null") apart from an empty string ("[]"). Units are UTF-16, so U+1F600
  // is logged as "[0xd83d 0xde00]".
  std::string units = "null";
  if (unicodeString != nullptr) {
    units = "[";
    for (UniCharCount i = 0; i < stringLength; ++i) {
      if (i > 0) units += " ";
      units += Hex(unicodeString[i]);
    }
    units += "]";
  }
  Record("CGEventKeyboardSetUnicodeString(" + Object(event) + ", " +
         Number(static_cast<unsigned long long>(stringLength)) + ", " + units + ")");
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  Record("CGEventSetFlags(" + Object(event) + ", " + Hex(flags) + ")");
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  Record(
      "CGEventPost(" +
      Named(tap, {{kCGHIDEventTap, "kCGHIDEventTap"}, {kCGSessionEventTap, "kCGSessionEventTap"}}) +
      ", " + Object(event) + ")");
  // The line is already recorded here, so the hook finds its own post last in Calls(). It gets the
  // running count over both taps, 1 for the first post.
  State& s = S();
  ++s.posts;
  if (s.afterPost) s.afterPost(s.posts);
}

CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               uint32_t* displayCount) {
  State& s = S();
  std::string line = "CGGetActiveDisplayList(" + Number(static_cast<long long>(maxDisplays)) +
                     ") -> " + ErrorName(s.displayResult);
  // On an error neither output is written, and the line ends after the error's name.
  if (s.displayResult == kCGErrorSuccess) {
    // With no list to fill, the platform reports how many there are.
    uint32_t n = static_cast<uint32_t>(s.displays.size());
    // With three displays and room for two, two are stored and counted; with a null list the count
    // is 3 and nothing is stored.
    if (activeDisplays != nullptr && n > maxDisplays) n = maxDisplays;
    std::string stored;
    for (uint32_t i = 0; activeDisplays != nullptr && i < n; ++i) {
      activeDisplays[i] = s.displays[i];
      stored += (i > 0 ? " " : "") + Number(static_cast<long long>(s.displays[i]));
    }
    if (displayCount != nullptr) *displayCount = n;
    line += ", " + Number(static_cast<long long>(n)) + " [" + stored + "]";
  }
  Record(line);
  return s.displayResult;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  // A display without bounds set answers an empty rectangle at the origin, even if it is in the
  // display list.
  CGRect r{{0, 0}, {0, 0}};
  if (auto it = S().bounds.find(display); it != S().bounds.end()) r = it->second;
  Record("CGDisplayBounds(" + Number(static_cast<long long>(display)) + ") -> (" +
         Number(r.origin.x) + ", " + Number(r.origin.y) + ", " + Number(r.size.width) + ", " +
         Number(r.size.height) + ")");
  return r;
}

Class objc_getClass(const char* name) {
  // Any class but NSEvent is null, and NSEvent too while SetAppKitLoaded(false) is in force.
  Class c = S().appKit && std::string_view(name) == kNSEventClass.name ? &kNSEventClass : nullptr;
  Record(std::string("objc_getClass(\"") + name + "\") -> " + (c ? c->name : "null"));
  return c;
}

SEL sel_registerName(const char* str) {
  // An existing entry is left alone, so the same name yields the same SEL until Reset.
  auto [it, inserted] = S().selectors.try_emplace(str, objc_selector{str});
  Record(std::string("sel_registerName(\"") + str + "\") -> " + str);
  return &it->second;
}

// Defined with the one method type the macOS sources send, not with the
// declaration of objc/message.h (not included here): callers cast the
// symbol to this type, as they do on the platform, and the call then lands
// on a function of exactly that type.
double objc_msgSend(id self, SEL op) {
  const void* receiver = self;
  std::string target = receiver == &kNSEventClass ? "NSEvent" : Object(receiver);
  std::string message = op != nullptr ? op->name : "null";
  double result = 0;
  // Any other receiver or message, null included, answers 0.
  if (receiver == &kNSEventClass && message == "doubleClickInterval") result = S().interval;
  Record("objc_msgSend(" + target + ", " + message + ") -> " + Number(result));
  return result;
}

void* objc_autoreleasePoolPush(void) {
  State& s = S();
  // The number is the count so far plus one and is not reused: push, pop, push gives pool1 and
  // then pool2.
  int& token = s.pools.emplace_back(static_cast<int>(s.pools.size()) + 1);
  s.pushed.push_back(token);
  Record("objc_autoreleasePoolPush() -> pool" + std::to_string(token));
  return &token;
}

void objc_autoreleasePoolPop(void* pool) {
  State& s = S();
  std::string name = "unknown";
  int token = 0;
  for (int& t : s.pools) {
    // Compares addresses only, so a pointer that was not handed out here is never read; token
    // stays 0, which no pool has.
    if (&t == pool) token = t;
  }
  if (token != 0) name = "pool" + std::to_string(token);
  Record("objc_autoreleasePoolPop(" + name + ")");
  // Only the innermost pool may be popped. After pushes of pool1 and pool2, popping pool1 is a
  // fault and leaves both on the stack, so pool1 is also reported as not popped unless it is
  // popped again after pool2.
  if (s.pushed.empty() || s.pushed.back() != token) {
    s.faults.push_back("pop of " + name + " out of order");
    return;
  }
  s.pushed.pop_back();
}

}  // extern "C"

namespace desktopinput::standin {

// Destroys the events, dictionaries, selectors and pool tokens, so pointers obtained earlier must
// not be used afterwards. Ids, attempts and posts start over.
void Reset() { S() = State{}; }

void AfterPost(std::function<void(int)> hook) { S().afterPost = std::move(hook); }

const std::vector<std::string>& Calls() { return S().calls; }

// Rebuilds each event posted to the HID tap from the log text alone, so it also works on lines
// read from a file. It depends on the exact wording that the recording functions write: change one
// and the prefixes and offsets here must follow.
std::vector<std::string> PostedEvents(const std::vector<std::string>& calls) {
  std::map<std::string, std::string> created, flags;
  std::vector<std::string> out;
  for (const std::string& call : calls) {
    const std::size_t arrow = call.rfind(" -> #");
    if (call.rfind("CGEventCreate", 0) == 0 && arrow != std::string::npos) {
      // Skips the five characters of " -> #", so "CGEventCreate(null) -> #3" is stored under "3".
      created[call.substr(arrow + 5)] = call.substr(0, arrow);
    } else if (call.rfind("CGEventSetFlags(#", 0) == 0) {
      const std::size_t comma = call.find(", ");
      // 17 is the length of "CGEventSetFlags(#", and the 3 drops the comma, the space and the
      // closing parenthesis. A later call for the same event replaces the flags.
      flags[call.substr(17, comma - 17)] = call.substr(comma + 2, call.size() - comma - 3);
    } else if (call.rfind("CGEventPost(kCGHIDEventTap, #", 0) == 0) {
      // 29 is the length of the matched prefix, and 30 adds the closing parenthesis:
      // "CGEventPost(kCGHIDEventTap, #3)" gives "3".
      const std::string id = call.substr(29, call.size() - 30);
      // An id without a creation or flags line in the list yields empty text in that place.
      out.push_back(created[id] + " flags " + flags[id]);
    }
  }
  return out;
}

// Drops only the lines; ids, attempts, posts and faults carry on.
void ClearCalls() { S().calls.clear(); }

// Counted over creations of all kinds since Reset, not from this call.
void FailCreation(int n) { S().failAt.insert(n); }

void FailCreations(Creation kind) { S().failKinds.insert(kind); }

void SetPointerLocation(CGPoint location) { S().pointer = location; }

void SetTrusted(bool trusted) { S().trusted = trusted; }

void SetDisplayList(std::vector<CGDirectDisplayID> displays, CGError result) {
  S().displays = std::move(displays);
  S().displayResult = result;
}

void SetDisplayBounds(CGDirectDisplayID display, CGRect bounds) { S().bounds[display] = bounds; }

void SetDoubleClickInterval(double seconds) { S().interval = seconds; }
void SetAppKitLoaded(bool loaded) { S().appKit = loaded; }

// A negative descriptor turns the file log off; the descriptor stays the caller's to close.
void WriteCallsTo(int fd) { calls_fd = fd; }

// Events and dictionaries made successfully; failed attempts and pools are not counted.
int Created() { return static_cast<int>(S().releases.size()); }

// Meant for when the code under test has finished, since anything still held counts as a fault.
// Each object needs exactly one release: counts of 1, 0 and 2 give "#2 not released" and "#3
// released 2 times".
std::vector<std::string> LifetimeFaults() {
  const State& s = S();
  std::vector<std::string> faults = s.faults;
  for (std::size_t i = 0; i < s.releases.size(); ++i) {
    std::string name = "#" + std::to_string(i + 1);
    if (s.releases[i] == 0) faults.push_back(name + " not released");
    if (s.releases[i] > 1) {
      faults.push_back(name + " released " + std::to_string(s.releases[i]) + " times");
    }
  }
  for (int pool : s.pushed) faults.push_back("pool" + std::to_string(pool) + " not popped");
  return faults;
}

}  // namespace desktopinput::standin
