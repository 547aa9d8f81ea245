#include "desktopinput/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktopinput/json_writer.h"
#include "desktopinput/testing/events.h"
#include "desktopinput/testing/fake_adapter.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Differs from the zero instant, so ordinary tests do not depend on how that value is treated;
// ExtremeInstants arms at zero itself.
const Instant kT0 = Instant{} + 1h;
Instant At(std::chrono::nanoseconds d) { return kT0 + d; }

// The two displays differ in ID and in each bound, so a posted event can be traced to one of them:
// traces print only the ID, as "1" or "2".
const Display kMain{"1", 0, 0, 1920, 1080};
const Display kSide{"2", 1920, -200, 1280, 1024};

// Stricter than == on the origin: -0.0 == 0.0 holds, so the sign bits are compared as well. That
// is what lets a test tell a listed Y of -0.0 from a commanded 0.0.
bool Bitwise(const Display& a, const Display& b) {
  return a.ID == b.ID && std::signbit(a.X) == std::signbit(b.X) && a.X == b.X &&
         std::signbit(a.Y) == std::signbit(b.Y) && a.Y == b.Y && a.Width == b.Width &&
         a.Height == b.Height;
}

// GoogleTest builds a new fixture for each test, so each one starts disarmed, with an empty call
// log and both displays listed.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() { fake_.SetDisplays({kMain, kSide}); }

  // Each command sent through here gets the next ID, starting at 101, and has its reply checked
  // for the echoed ID, version 2, and OK set exactly when Error is kNone. Because of that last
  // check a test may look at OK or Error alone. The command is taken by value, so the caller's
  // copy keeps its own ID.
  Response Run(Command c, Instant now = kT0) {
    c.ID = ++id_;
    Response r = ctl_.Handle(c, now);
    EXPECT_EQ(r.ID, id_);
    EXPECT_EQ(r.Version, 2);
    EXPECT_EQ(r.OK, r.Error == ErrorCode::kNone) << ErrorText(r.Error);
    return r;
  }
  // Leaves all other fields at their defaults, so Run("arm") asks for an empty display and
  // Run("input") sends an event without a type; both are refused.
  Response Run(const std::string& op, Instant now = kT0) {
    Command c;
    c.Op = op;
    return Run(c, now);
  }
  // The display is only a request: arming succeeds when the fake currently lists an equal, usable
  // record, so SetDisplays must come first.
  Response ArmOn(const Display& d, Instant now = kT0) {
    Command c;
    c.Op = "arm";
    c.Display = d;
    return Run(c, now);
  }
  Response Send(const Event& e, Instant now = kT0) {
    Command c;
    c.Op = "input";
    c.Event = e;
    return Run(c, now);
  }
  // Runs at kT0. The lists go into the command as given, duplicates and invalid entries included.
  Response Cleanup(std::vector<std::string> keys, std::vector<std::int64_t> buttons) {
    Command c;
    c.Op = "cleanup";
    c.Keys = std::move(keys);
    c.Buttons = std::move(buttons);
    return Run(c);
  }
  // Arms on kMain at `now` and forgets the calls that took.
  void Armed(Instant now = kT0) {
    // ASSERT_TRUE returns from this helper only, so a failure here is recorded but does not stop
    // the calling test. Calling it while already armed works too: arming first releases what is
    // held.
    ASSERT_TRUE(ArmOn(kMain, now).OK);
    ASSERT_TRUE(ctl_.Armed());
    fake_.ClearCalls();
  }

  // Must stay declared before ctl_, which is constructed from it: members are built in declaration
  // order and destroyed in reverse, so the adapter outlives the controller.
  FakeAdapter fake_;
  Controller ctl_{fake_};
  std::int64_t id_ = 100;
};

// The whole conversation for the most common session, call by call.
TEST_F(ControllerTest, KeyPressThenStopCallSequence) {
  ASSERT_TRUE(ArmOn(kMain).OK);
  fake_.ClearCalls();

  Response press = Send(Key("KeyA", true));
  EXPECT_TRUE(press.OK);
  EXPECT_THAT(fake_.KeysDown(), ElementsAre("KeyA"));
  Response stop = Run("stop");
  EXPECT_TRUE(stop.OK);
  EXPECT_TRUE(stop.Permission);
  EXPECT_FALSE(ctl_.Armed());
  EXPECT_TRUE(fake_.NothingDown());

  // Input lists the displays again before it posts, while stop posts its release without asking
  // for them. The release still names display "1", so it is sent before the armed display is
  // forgotten.
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Displays", "Apply(key KeyA down, \"1\")",
                          "Permission(false)", "Apply(key KeyA up, \"1\")", "ResetClicks"));
  const std::vector<FakeCall> applies = fake_.Applies();
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_TRUE(SameEvent(applies[0].event, Key("KeyA", true)));
  EXPECT_TRUE(SameEvent(applies[1].event, Key("KeyA", false)));  // every other field zero
  EXPECT_TRUE(Bitwise(applies[1].display, kMain));
}

// Every command asks Permission(false) before anything else and echoes it.
TEST_F(ControllerTest, EveryCommandStartsWithPermissionAndEchoesIt) {
  // Sent with default fields, so several of these fail. The permission query and its echo must
  // hold for failures and unknown operations as well.
  const char* const ops[] = {"probe",   "permission", "arm",   "heartbeat", "cleanup",
                             "release", "stop",       "input", "Arm",       ""};
  for (bool granted : {true, false}) {
    for (const char* op : ops) {
      SCOPED_TRACE(std::string(op) + (granted ? " granted" : " denied"));
      fake_.SetPermission(granted);
      fake_.ClearCalls();
      Response r = Run(op);
      ASSERT_FALSE(fake_.Calls().empty());
      EXPECT_EQ(fake_.Calls()[0].kind, FakeCall::Kind::kPermission);
      EXPECT_FALSE(fake_.Calls()[0].prompt);
      EXPECT_EQ(r.Permission, granted);
      // "permission" asks a second time, with the prompt, which makes two queries; the other
      // operations make one.
      EXPECT_EQ(fake_.Count(FakeCall::Kind::kPermission),
                std::string(op) == "permission" ? 2u : 1u);
    }
  }
}

// Op is matched byte for byte; anything else fails, disarms and releases.
TEST_F(ControllerTest, UnknownOperationsDisarmAndRelease) {
  const char* const ops[] = {
      "Arm",      // case matters
      "",         // empty
      "stop ",    // no trimming
      "PROBE",    //
      "input\n",  //
  };
  for (const char* op : ops) {
    SCOPED_TRACE(op);
    Armed();
    // A held key gives the disarm something to post; without it the trace could not show that the
    // release happened.
    ASSERT_TRUE(Send(Key("ShiftLeft", true)).OK);
    fake_.ClearCalls();
    Response r = Run(op);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, ErrorCode::kInvalidOperation);
    EXPECT_TRUE(r.Permission);
    EXPECT_TRUE(r.Displays.empty());
    EXPECT_FALSE(ctl_.Armed());
    EXPECT_THAT(fake_.Trace(),
                ElementsAre("Permission(false)", "Apply(key ShiftLeft up, \"1\")", "ResetClicks"));
  }
  fake_.SetPermission(false);
  EXPECT_FALSE(Run("Arm").Permission);
  EXPECT_TRUE(fake_.NothingDown());
}

TEST_F(ControllerTest, ProbeListsDisplaysAndKeepsArmed) {
  Armed();
  fake_.SetPermission(false);  // probe does not care
  Response r = Run("probe");
  EXPECT_TRUE(r.OK);
  ASSERT_EQ(r.Displays.size(), 2u);
  // The records come back in the adapter's order with their values untouched.
  EXPECT_TRUE(Bitwise(r.Displays[0], kMain));
  EXPECT_TRUE(Bitwise(r.Displays[1], kSide));
  EXPECT_TRUE(ctl_.Armed());
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "Displays"));
}

TEST_F(ControllerTest, FailingProbeDisarmsAndStillReturnsTheList) {
  Armed();
  // The second argument is the status returned along with the list. One display plus an error
  // shows that the reply carries both, with the adapter's error turned into kDisplayUnavailable.
  fake_.SetDisplays({kSide}, kErrInput);
  Response r = Run("probe");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, ErrorCode::kDisplayUnavailable);
  ASSERT_EQ(r.Displays.size(), 1u);
  EXPECT_TRUE(Bitwise(r.Displays[0], kSide));
  EXPECT_FALSE(ctl_.Armed());

  fake_.SetDisplays({}, kErrInput);
  r = Run("probe");
  EXPECT_EQ(r.Error, ErrorCode::kDisplayUnavailable);
  EXPECT_TRUE(r.Displays.empty());
}

// The release comes before Permission(true), so no key is held down while the user is being asked.
// The reply then carries the answer to the prompt, not that of the first query.
TEST_F(ControllerTest, PermissionPromptsAndDisarms) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    Armed();
    ASSERT_TRUE(Send(Key("KeyQ", true)).OK);
    fake_.ClearCalls();
    fake_.SetPromptAnswer(answer);
    Response r = Run("permission");
    EXPECT_TRUE(r.OK);  // whatever the user answered
    EXPECT_EQ(r.Permission, answer);
    EXPECT_FALSE(ctl_.Armed());
    EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "Apply(key KeyQ up, \"1\")",
                                           "ResetClicks", "Permission(true)"));
  }
}

// A token asks for consent the desktop may remember; it reaches the desktop
// only through "permission", and the answer carries one only when the
// desktop gave one.
TEST_F(ControllerTest, PermissionTokenGoesToTheDesktopAndItsAnswerBack) {
  struct Case {
    const char* name;
    std::optional<std::string> remembers;  // the desktop's next token; none: it keeps none
    std::string op;
    std::optional<std::string> token;
    std::vector<std::string> trace;  // after Permission(false) and the release
    std::optional<std::string> answered;
  } const cases[] = {
      // Consent to remember, on a desktop that can.
      {"asks", "next", "permission", "", {"RememberedPermission(\"\")"}, "next"},
      // A token from an earlier answer.
      {"restores", "next", "permission", "earlier", {"RememberedPermission(\"earlier\")"}, "next"},
      // The desktop granted without a token to give.
      {"no token back",
       "",
       "permission",
       "earlier",
       {"RememberedPermission(\"earlier\")"},
       std::nullopt},
      // Desktops that remember nothing ask as always, and write no token.
      {"remembers nothing",
       std::nullopt,
       "permission",
       "earlier",
       {"Permission(true)"},
       std::nullopt},
      // Without the field nothing changes, even where the desktop could.
      {"not asked", "next", "permission", std::nullopt, {"Permission(true)"}, std::nullopt},
      // Other commands ignore it.
      {"stop ignores it", "next", "stop", "earlier", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAdapter fake;
    fake.SetPermission(true);
    if (c.remembers) fake.SetRemembers(*c.remembers);
    Controller ctl(fake);
    Command cmd;
    cmd.ID = 1;
    cmd.Op = "arm";
    cmd.Display = kMain;
    fake.SetDisplays({kMain});
    ASSERT_TRUE(ctl.Handle(cmd, kT0).OK);
    fake.ClearCalls();
    cmd.Op = c.op;
    cmd.Token = c.token;
    const Response r = ctl.Handle(cmd, kT0);
    EXPECT_TRUE(r.OK);
    EXPECT_TRUE(r.Permission);
    EXPECT_FALSE(ctl.Armed());
    std::vector<std::string> want = {"Permission(false)", "ResetClicks"};
    want.insert(want.end(), c.trace.begin(), c.trace.end());
    EXPECT_EQ(fake.Trace(), want);
    EXPECT_EQ(r.Token, c.answered);
  }
}

TEST_F(ControllerTest, PermissionWithFailingReleaseIsDeniedWithoutPrompt) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyQ", true)).OK);
  fake_.ClearCalls();
  // Fails each Apply until changed, so the key is tried twice: first for display "1", then, the
  // controller being disarmed by that time, for the empty display.
  fake_.FailAppliesIf(FakeAdapter::Any());
  Response r = Run("permission");
  EXPECT_EQ(r.Error, ErrorCode::kInputDenied);
  // Still the answer to the first, silent query, since no prompt took place.
  EXPECT_TRUE(r.Permission);
  EXPECT_FALSE(ctl_.Armed());
  // The stop inside the failure tries again; the user is never asked.
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(key KeyQ up, \"1\") failed", "ResetClicks",
                          "Apply(key KeyQ up, \"\") failed", "ResetClicks"));
  // Neither attempt posted, so the key is still down and the controller still has it to release.
  EXPECT_THAT(fake_.KeysDown(), ElementsAre("KeyQ"));
}

TEST_F(ControllerTest, ArmCopiesTheListedRecord) {
  // -0 equals 0, and what is kept is the listed record, not the command's.
  Display wanted = kSide;
  Display listed = kSide;
  wanted.X = 1920;
  listed.Y = -0.0;
  wanted.Y = 0.0;
  fake_.SetDisplays({kMain, listed});
  Response r = ArmOn(wanted, At(5s));
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(ctl_.Armed());
  // The release step of "arm" resets the clicks even when nothing is held, and does so before the
  // displays are listed.
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "ResetClicks", "Displays"));
  ASSERT_TRUE(Send(Move(0.5, 0.5), At(5s)).OK);
  ASSERT_EQ(fake_.Applies().size(), 1u);
  // A plain == would pass for either record; the sign of Y shows that the listed one was kept.
  EXPECT_TRUE(Bitwise(fake_.Applies()[0].display, listed));
}

TEST_F(ControllerTest, ArmMismatch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name = nullptr;
    Display listed;
    Display wanted;
  };
  // Each row gives ID, X, Y, Width and Height, first as listed and then as wanted. A width or
  // height that is not above zero never matches, even when both sides agree. IDs compare as text,
  // so "03" is not "3", and NaN is unequal to itself, so a record holding one cannot be armed.
  const Case cases[] = {
      {"zero width", {"3", 0, 0, 0, 100}, {"3", 0, 0, 0, 100}},
      {"zero height", {"3", 0, 0, 100, 0}, {"3", 0, 0, 100, 0}},
      {"negative width", {"3", 0, 0, -100, 100}, {"3", 0, 0, -100, 100}},
      {"ID differs", {"3", 0, 0, 100, 100}, {"4", 0, 0, 100, 100}},
      {"ID bytes, not number", {"3", 0, 0, 100, 100}, {"03", 0, 0, 100, 100}},
      {"X differs", {"3", 0, 0, 100, 100}, {"3", 1, 0, 100, 100}},
      {"Y differs", {"3", 0, 0, 100, 100}, {"3", 0, 0.5, 100, 100}},
      {"Width differs", {"3", 0, 0, 100, 100}, {"3", 0, 0, 101, 100}},
      {"Height differs", {"3", 0, 0, 100, 100}, {"3", 0, 0, 100, 99}},
      {"NaN never equal", {"3", nan, 0, 100, 100}, {"3", nan, 0, 100, 100}},
      {"NaN width", {"3", 0, 0, nan, 100}, {"3", 0, 0, nan, 100}},
      {"empty record", {}, {"", 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Armed();
    // Held so that the arm has a button to release. The press is at 0.25,0.75 with position 3, yet
    // the release below carries -1,-1 and position 0: the controller builds it afresh instead of
    // copying the press.
    ASSERT_TRUE(Send(Button(1, true, 0.25, 0.75, 3)).OK);
    fake_.SetDisplays({c.listed});
    fake_.ClearCalls();
    Response r = ArmOn(c.wanted);
    EXPECT_EQ(r.Error, ErrorCode::kDisplayMismatch);
    EXPECT_FALSE(ctl_.Armed());
    // The old display "1" is used for the release, which happens before the new list is read. The
    // second ResetClicks comes from the stop that follows the failed match.
    EXPECT_THAT(fake_.Trace(),
                ElementsAre("Permission(false)", "Apply(button 1 up at -1,-1 pos 0, \"1\")",
                            "ResetClicks", "Displays", "ResetClicks"));
    // The next round's Armed() needs kMain in the list again.
    fake_.SetDisplays({kMain, kSide});
  }
  EXPECT_TRUE(fake_.NothingDown());
}

TEST_F(ControllerTest, ArmTakesTheFirstUsableMatch) {
  // Same ID as kMain but no width, so it stands in front of the real record without being able to
  // match.
  Display first = kMain;
  first.Width = 0;  // equal to nothing usable
  fake_.SetDisplays({first, kSide, kMain});
  EXPECT_EQ(ArmOn(first).Error, ErrorCode::kDisplayMismatch);
  // kMain is third in the list. The search has to pass the first entry, which shares its ID "1"
  // but not its width.
  EXPECT_TRUE(ArmOn(kMain).OK);
}

// Failures of "arm" in the order of its checks.
TEST_F(ControllerTest, ArmErrorsInOrder) {
  // A failing release outranks everything, even a missing permission.
  Armed();
  ASSERT_TRUE(Send(Key("KeyB", true)).OK);
  // Only one Apply fails: the release made by "arm" itself. The missing permission is set up at
  // the same time, so kInputDenied shows which of the two is reported.
  fake_.FailNextApplies(1);
  fake_.SetPermission(false);
  fake_.ClearCalls();
  EXPECT_EQ(ArmOn(kMain).Error, ErrorCode::kInputDenied);
  EXPECT_EQ(fake_.Count(FakeCall::Kind::kDisplays), 0u);
  EXPECT_TRUE(fake_.NothingDown());  // the second stop released it

  // No permission: the display list is not even asked for.
  fake_.ClearCalls();
  // Permission is missing and the list would fail, both at once; kPermissionRequired shows that
  // permission is checked first.
  fake_.SetDisplays({kMain}, kErrInput);
  Response r = ArmOn(kMain);
  EXPECT_EQ(r.Error, ErrorCode::kPermissionRequired);
  EXPECT_FALSE(r.Permission);
  EXPECT_EQ(fake_.Count(FakeCall::Kind::kDisplays), 0u);

  // With permission back, the failing list is the only obstacle left.
  fake_.SetPermission(true);
  EXPECT_EQ(ArmOn(kMain).Error, ErrorCode::kDisplayUnavailable);  // even though kMain is listed
  EXPECT_FALSE(ctl_.Armed());
}

TEST_F(ControllerTest, RearmReleasesWithTheOldDisplayAndResetsPosition) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyC", true)).OK);
  // Position 9 would make the later move, at position 1, stale if the highest position survived
  // the new arm.
  ASSERT_TRUE(Send(Move(0.5, 0.5, 9)).OK);
  fake_.ClearCalls();
  ASSERT_TRUE(ArmOn(kSide).OK);
  ASSERT_TRUE(Send(Move(0.5, 0.5)).OK);  // not stale in the new armed period
  // KeyC goes up on display "1", where it was pressed, before the list is read; the move then goes
  // to "2".
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "Apply(key KeyC up, \"1\")",
                                         "ResetClicks", "Displays", "Permission(false)", "Displays",
                                         "Apply(move 0.5,0.5 pos 1, \"2\")"));
}

TEST_F(ControllerTest, HeartbeatNeedsArmingOnly) {
  Response r = Run("heartbeat");
  EXPECT_EQ(r.Error, ErrorCode::kNotArmed);
  // The refused heartbeat still goes through a stop, hence ResetClicks although nothing was held.
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "ResetClicks"));

  Armed();
  fake_.SetPermission(false);  // a heartbeat looks at neither permission nor window
  // Ten seconds is far past the three-second window, yet the heartbeat is accepted: expiry takes
  // effect only when a tick or an input notices it, and neither came in between.
  r = Run("heartbeat", At(10s));
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(r.Permission);
  EXPECT_TRUE(ctl_.Armed());
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)"));
}

TEST_F(ControllerTest, LateHeartbeatBeforeTheTickKeepsArmed) {
  Armed();
  // The window restarts at 3.05 s and so ends at 6.05 s. The tick at 3.1 s is inside it, the key
  // at 6.049 s is accepted and the one at 6.05 s is refused.
  ASSERT_TRUE(Run("heartbeat", At(3050ms)).OK);
  ctl_.Tick(At(3100ms));
  EXPECT_TRUE(ctl_.Armed());
  EXPECT_TRUE(Send(Key("KeyD", true), At(6049ms)).OK);
  EXPECT_EQ(Send(Key("KeyD", false), At(6050ms)).Error, ErrorCode::kNotArmed);
  // The key-up itself was refused, but the stop behind the refusal released KeyD.
  EXPECT_TRUE(fake_.NothingDown());
}

TEST_F(ControllerTest, HeartbeatAfterTickDrivenDisarmIsRefused) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyE", true), At(1s)).OK);
  fake_.ClearCalls();
  // Exactly at the window's end, which already counts as over; the input at 1 s did not extend it.
  ctl_.Tick(At(3s));
  EXPECT_FALSE(ctl_.Armed());
  // No permission is asked once the window has passed.
  EXPECT_THAT(fake_.Trace(), ElementsAre("Apply(key KeyE up, \"1\")", "ResetClicks"));
  // The same 3.05 s that keeps the controller armed in the test above. Here the tick came first,
  // and a heartbeat cannot arm again.
  EXPECT_EQ(Run("heartbeat", At(3050ms)).Error, ErrorCode::kNotArmed);
}

TEST_F(ControllerTest, WindowEdge) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;
    bool accepted;
  };
  // The window includes its start but not its end: armed at 10 s, input is accepted up to 13 s
  // less 1 ns and refused at 13 s.
  const Case cases[] = {
      {"same instant", 0ns, true}, {"2.999 s", 2999ms, true}, {"1 ns short", 3s - 1ns, true},
      {"exactly 3 s", 3s, false},  {"long after", 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Armed(At(10s));
    // Pressed at the arming instant so that a refusal has a key to release.
    ASSERT_TRUE(Send(Key("KeyF", true), At(10s)).OK);
    Response r = Send(Text("hi"), At(10s) + c.after);
    EXPECT_EQ(r.OK, c.accepted);
    EXPECT_EQ(r.Error, c.accepted ? ErrorCode::kNone : ErrorCode::kNotArmed);
    EXPECT_EQ(ctl_.Armed(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(fake_.NothingDown());
    }
    (void)ctl_.Stop();
  }
}

TEST_F(ControllerTest, InputDoesNotKeepAlive) {
  Armed();
  // Positions rise from 1 to 3000 with the time, so none of these moves is dropped as stale. All
  // are accepted, and still the window ends 3 s after arming.
  for (auto t : {0ms, 500ms, 1000ms, 1500ms, 2000ms, 2500ms, 2999ms}) {
    ASSERT_TRUE(Send(Move(0.5, 0.5, 1 + t.count()), At(t)).OK) << t.count();
  }
  Response r = Send(Move(0.5, 0.5, 5000), At(3s));
  EXPECT_EQ(r.Error, ErrorCode::kNotArmed);
  EXPECT_FALSE(ctl_.Armed());
}

TEST_F(ControllerTest, TickInsideWindowChecksPermission) {
  ctl_.Tick(kT0);  // disarmed: not even the permission is asked
  EXPECT_THAT(fake_.Trace(), IsEmpty());

  Armed();
  // Still inside the window, so the tick only asks for permission and changes nothing.
  ctl_.Tick(At(2999ms));
  EXPECT_TRUE(ctl_.Armed());
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)"));

  ASSERT_TRUE(Send(Key("AltLeft", true), At(2999ms)).OK);
  fake_.ClearCalls();
  fake_.SetPermission(false);
  // Same instant as the tick that kept it armed, so the withdrawn permission is the only reason to
  // disarm.
  ctl_.Tick(At(2999ms));
  EXPECT_FALSE(ctl_.Armed());
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(key AltLeft up, \"1\")", "ResetClicks"));
}

TEST_F(ControllerTest, WithdrawnPermissionRefusesInput) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyG", true)).OK);
  fake_.SetPermission(false);
  fake_.ClearCalls();
  Response r = Send(Key("KeyH", true));
  // Reported as kNotArmed, not kPermissionRequired, which belongs to "arm". KeyH is never posted
  // and the displays are not listed.
  EXPECT_EQ(r.Error, ErrorCode::kNotArmed);
  EXPECT_FALSE(r.Permission);
  EXPECT_FALSE(ctl_.Armed());
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(key KeyG up, \"1\")", "ResetClicks"));
}

// Failures of "input" in the order of its checks; each leaves it disarmed
// with the held key released.
TEST_F(ControllerTest, InputErrorsInOrder) {
  // Keeps the ID "1" but changes the width from 1920 to 1280, to show that the whole armed record
  // must still be listed, not just its ID.
  Display moved = kMain;
  moved.Width = 1280;
  Event bad = Move(0.5, 0.5, 0);  // Position must be above 0
  // displays_calls shows how far the checks got: 0 means the command was refused before the
  // displays were listed, 1 that it got at least that far.
  struct Case {
    const char* name;
    bool disarmed;
    Event event;
    std::vector<Display> listed;
    bool list_fails;
    int apply_fails;
    ErrorCode error;
    std::size_t displays_calls;
  };
  // The order is armed, valid event, unchanged display, successful post. Rows one and two set up
  // two faults at once to show which one wins: in "invalid before displays" the list would fail
  // too, yet kInvalidInput comes back and the list is never read.
  const Case cases[] = {
      {"disarmed beats invalid", true, bad, {kMain}, false, 0, ErrorCode::kNotArmed, 0},
      {"invalid before displays", false, bad, {kMain}, true, 0, ErrorCode::kInvalidInput, 0},
      {"unknown type", false, Event{}, {kMain}, false, 0, ErrorCode::kInvalidInput, 0},
      {"list fails", false, Move(0.5, 0.5), {kMain}, true, 0, ErrorCode::kDisplayChanged, 1},
      {"bounds changed",
       false,
       Move(0.5, 0.5),
       {moved, kSide},
       false,
       0,
       ErrorCode::kDisplayChanged,
       1},
      {"gone", false, Move(0.5, 0.5), {kSide}, false, 0, ErrorCode::kDisplayChanged, 1},
      {"apply fails", false, Move(0.5, 0.5), {kSide, kMain}, false, 1, ErrorCode::kInputDenied, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row may have removed kMain, without which Armed() and the KeyI press would
    // fail.
    fake_.SetDisplays({kMain, kSide});
    Armed();
    ASSERT_TRUE(Send(Key("KeyI", true)).OK);
    if (c.disarmed) {
      ASSERT_TRUE(Run("stop").OK);
    }
    // Set only after KeyI is down, because that press needs the display to be listed too.
    fake_.SetDisplays(c.listed, c.list_fails ? kErrInput : Status());
    // With a count of 1 the move fails, but the release of KeyI behind it succeeds, so nothing
    // stays down in that row either.
    fake_.FailNextApplies(c.apply_fails);
    fake_.ClearCalls();
    Response r = Send(c.event);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_FALSE(ctl_.Armed());
    EXPECT_EQ(fake_.Count(FakeCall::Kind::kDisplays), c.displays_calls);
    EXPECT_TRUE(fake_.NothingDown());
  }
}

TEST_F(ControllerTest, EveryEventTypeIsPostedUnchanged) {
  // The positions 3, 4, 5, 6 rise across moves and buttons, so no move is stale, and each press
  // has its release, so nothing is held at the end.
  const Event events[] = {
      Move(0, 1, 3),                    //
      Button(2, true, 0.25, 0.75, 4),   // the drag's press
      Move(1, 0, 5),                    //
      Button(2, false, 0.25, 0.75, 6),  //
      Wheel(-1000, 1000),               //
      Key("Digit7", true),              //
      Key("Digit7", false),             //
      Text("héllo\x01 world"),          // other control characters are text
  };
  Armed();
  for (const Event& e : events) ASSERT_TRUE(Send(e).OK) << e.Type;
  const std::vector<FakeCall> applies = fake_.Applies();
  ASSERT_EQ(applies.size(), std::size(events));
  for (std::size_t i = 0; i < applies.size(); ++i) {
    EXPECT_TRUE(SameEvent(applies[i].event, events[i])) << i;
    EXPECT_TRUE(Bitwise(applies[i].display, kMain)) << i;
  }
  EXPECT_TRUE(fake_.NothingDown());
  fake_.ClearCalls();
  ASSERT_TRUE(Run("release").OK);
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "ResetClicks"));  // nothing held
}

TEST_F(ControllerTest, StaleMovesAreDropped) {
  Armed();
  EXPECT_TRUE(Send(Move(0.5, 0.5, 5)).OK);
  EXPECT_TRUE(Send(Move(0.5, 0.5, 7)).OK);
  fake_.ClearCalls();
  // A stale move counts as success and passes the same permission and display checks; only the
  // post is left out.
  Response r = Send(Move(0.5, 0.5, 6));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Error, ErrorCode::kNone);
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "Displays"));  // nothing posted
  fake_.ClearCalls();
  // The highest position so far is 7. Buttons and the wheel are posted whatever their position,
  // and a button can raise the highest but not lower it: it stays 7 through 4 and 2, then becomes
  // 9.
  EXPECT_TRUE(Send(Move(0.5, 0.5, 7)).OK);                // equal is not stale
  EXPECT_TRUE(Send(Button(0, true, 0.25, 0.75, 4)).OK);   // an older button is posted all the same
  EXPECT_TRUE(Send(Button(0, false, 0.25, 0.75, 2)).OK);  //
  EXPECT_TRUE(Send(Wheel(1, 1)).OK);                      // Position 0 ignored
  EXPECT_TRUE(Send(Move(0.5, 0.5, 7)).OK);                // still 7: the buttons did not lower it
  EXPECT_TRUE(Send(Move(0.5, 0.5, 6)).OK);                // dropped again
  EXPECT_TRUE(Send(Button(1, false, 0.25, 0.75, 9)).OK);  //
  EXPECT_TRUE(Send(Move(0.5, 0.5, 8)).OK);                // dropped: the button raised it to 9
  // Eight commands, each with its permission query and display listing, but six posts: the moves
  // at 6 and 8 are missing.
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Displays", "Apply(move 0.5,0.5 pos 7, \"1\")",
                          "Permission(false)", "Displays",
                          "Apply(button 0 down at 0.25,0.75 pos 4, \"1\")",  //
                          "Permission(false)", "Displays",
                          "Apply(button 0 up at 0.25,0.75 pos 2, \"1\")",  //
                          "Permission(false)", "Displays", "Apply(wheel 1,1, \"1\")",
                          "Permission(false)", "Displays", "Apply(move 0.5,0.5 pos 7, \"1\")",
                          "Permission(false)", "Displays",  // 6 dropped
                          "Permission(false)", "Displays",
                          "Apply(button 1 up at 0.25,0.75 pos 9, \"1\")",  //
                          "Permission(false)", "Displays"));               // 8 dropped
}

TEST_F(ControllerTest, StopResetsPositionAndRearmAcceptsLowPositions) {
  Armed();
  ASSERT_TRUE(Send(Move(0.5, 0.5, 1000)).OK);
  ASSERT_TRUE(Run("stop").OK);
  Armed();
  fake_.ClearCalls();
  // Sent at position 1. Had the 1000 survived the stop, this move would be dropped with OK still
  // true, so the count of applies is what proves the reset.
  ASSERT_TRUE(Send(Move(0.5, 0.5)).OK);
  EXPECT_EQ(fake_.Applies().size(), 1u);
}

TEST_F(ControllerTest, ReleaseKeepsArmedAndReleasesEverything) {
  Armed();
  ASSERT_TRUE(Send(Key("ControlLeft", true)).OK);
  ASSERT_TRUE(Send(Key("KeyZ", true)).OK);
  ASSERT_TRUE(Send(Button(0, true, 0.25, 0.75, 1)).OK);
  ASSERT_TRUE(Send(Button(2, true, 0.25, 0.75, 2)).OK);
  fake_.ClearCalls();
  Response r = Run("release");
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(ctl_.Armed());
  EXPECT_TRUE(fake_.NothingDown());
  // Keys before buttons, then one ResetClicks.
  const std::vector<std::string> trace = fake_.Trace();
  // One permission query, two keys, two buttons and one ResetClicks.
  ASSERT_EQ(trace.size(), 6u);
  EXPECT_EQ(trace[0], "Permission(false)");
  // The order among the keys is left open, as is the order among the buttons below; only the
  // grouping is fixed.
  EXPECT_THAT((std::vector<std::string>{trace[1], trace[2]}),
              ::testing::UnorderedElementsAre("Apply(key ControlLeft up, \"1\")",
                                              "Apply(key KeyZ up, \"1\")"));
  EXPECT_THAT((std::vector<std::string>{trace[3], trace[4]}),
              ::testing::UnorderedElementsAre("Apply(button 0 up at -1,-1 pos 0, \"1\")",
                                              "Apply(button 2 up at -1,-1 pos 0, \"1\")"));
  EXPECT_EQ(trace[5], "ResetClicks");
  // Released means forgotten: a second release posts nothing.
  fake_.ClearCalls();
  ASSERT_TRUE(Run("release").OK);
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "ResetClicks"));
}

// A posted release forgets exactly its own key or button.
TEST_F(ControllerTest, PostedReleaseForgetsOnlyItself) {
  Armed();
  ASSERT_TRUE(Send(Key("ShiftLeft", true)).OK);
  ASSERT_TRUE(Send(Key("KeyA", true)).OK);
  ASSERT_TRUE(Send(Button(0, true, 0.25, 0.75, 1)).OK);
  ASSERT_TRUE(Send(Button(2, true, 0.25, 0.75, 2)).OK);
  ASSERT_TRUE(Send(Key("KeyA", false)).OK);
  ASSERT_TRUE(Send(Button(2, false, 0.25, 0.75, 3)).OK);
  ASSERT_TRUE(Send(Key("KeyA", false)).OK);  // a second release changes nothing
  fake_.ClearCalls();
  ASSERT_TRUE(Run("stop").OK);
  // Only the two entries without a posted release are left, so KeyA and button 2 do not appear.
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(key ShiftLeft up, \"1\")",
                          "Apply(button 0 up at -1,-1 pos 0, \"1\")", "ResetClicks"));
  EXPECT_TRUE(fake_.NothingDown());
}

TEST_F(ControllerTest, RefusedPressIsStillReleased) {
  Armed();
  // Matches the press alone, so the release that follows can succeed. The controller counts a
  // press as held even when the adapter refused it, and so posts a release for it.
  fake_.FailAppliesIf(FakeAdapter::KeyPress("KeyJ"));
  fake_.ClearCalls();
  Response r = Send(Key("KeyJ", true));
  EXPECT_EQ(r.Error, ErrorCode::kInputDenied);
  EXPECT_FALSE(ctl_.Armed());
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Displays", "Apply(key KeyJ down, \"1\") failed",
                          "Apply(key KeyJ up, \"1\")", "ResetClicks"));

  // The same for a button.
  Armed();
  // The KeyJ rule is still set but does not match a button, so this makes the button press fail.
  fake_.FailNextApplies(1);
  ASSERT_EQ(Send(Button(1, true, 0.25, 0.75, 1)).Error, ErrorCode::kInputDenied);
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Displays",
                          "Apply(button 1 down at 0.25,0.75 pos 1, \"1\") failed",
                          "Apply(button 1 up at -1,-1 pos 0, \"1\")", "ResetClicks"));
}

TEST_F(ControllerTest, RefusedReleaseIsRetriedUntilItPosts) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyK", true)).OK);
  // Fails each release of KeyK until the rule is cleared, so the controller has to keep the key on
  // its books.
  fake_.FailAppliesIf(FakeAdapter::KeyRelease("KeyK"));
  fake_.ClearCalls();
  EXPECT_EQ(Send(Key("KeyK", false)).Error, ErrorCode::kInputDenied);
  // Posted once by the command, once more by the stop inside the failure,
  // which still carries the armed display.
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Displays", "Apply(key KeyK up, \"1\") failed",
                          "Apply(key KeyK up, \"1\") failed", "ResetClicks"));
  EXPECT_THAT(fake_.KeysDown(), ElementsAre("KeyK"));

  // Still held: every later release tries again, now on no display.
  ctl_.Tick(At(1h));  // disarmed: does nothing
  fake_.ClearCalls();
  // Tried twice again, once by the release and once by the stop that follows its failure, both for
  // the empty display since it is no longer armed.
  EXPECT_EQ(Run("release").Error, ErrorCode::kInputDenied);
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(key KeyK up, \"\") failed", "ResetClicks",
                          "Apply(key KeyK up, \"\") failed", "ResetClicks"));
  fake_.FailAppliesIf(nullptr);
  EXPECT_TRUE(Run("stop").OK);
  EXPECT_TRUE(fake_.NothingDown());
  fake_.ClearCalls();
  // The first stop posted the release and forgot the key, so this one has nothing to do but reset
  // the clicks.
  EXPECT_TRUE(Run("stop").OK);
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "ResetClicks"));
}

TEST_F(ControllerTest, ReleaseReportsOnlyErrInputAndTriesEverything) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyL", true)).OK);
  ASSERT_TRUE(Send(Key("KeyM", true)).OK);
  ASSERT_TRUE(Send(Button(0, true, 0.25, 0.75, 1)).OK);
  fake_.FailAppliesIf(FakeAdapter::KeyRelease("KeyL"));
  fake_.ClearCalls();
  // Called directly and not through Handle, so it returns a status in place of a reply and leaves
  // the controller armed even though it failed.
  EXPECT_EQ(ctl_.Release(), kErrInput);
  EXPECT_TRUE(ctl_.Armed());
  EXPECT_THAT(fake_.KeysDown(), ElementsAre("KeyL"));
  EXPECT_THAT(fake_.ButtonsDown(), IsEmpty());
  // Two keys and one button: the failure on KeyL does not end the loop early.
  EXPECT_EQ(fake_.Count(FakeCall::Kind::kApply), 3u);
  EXPECT_EQ(fake_.Count(FakeCall::Kind::kResetClicks), 1u);

  // Disarms although KeyL fails again; a failed release does not keep the controller armed.
  EXPECT_EQ(ctl_.Stop(), kErrInput);
  EXPECT_FALSE(ctl_.Armed());
  fake_.FailAppliesIf(nullptr);
  EXPECT_TRUE(ctl_.Stop().Ok());
  EXPECT_TRUE(fake_.NothingDown());
}

TEST_F(ControllerTest, StopWithFailingReleaseIsDenied) {
  Armed();
  ASSERT_TRUE(Send(Button(2, true, 0.25, 0.75, 1)).OK);
  // Only the first release fails. The stop behind the failure posts the second one, this time for
  // the empty display.
  fake_.FailNextApplies(1);
  fake_.ClearCalls();
  EXPECT_EQ(Run("stop").Error, ErrorCode::kInputDenied);
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(button 2 up at -1,-1 pos 0, \"1\") failed",
                          "ResetClicks", "Apply(button 2 up at -1,-1 pos 0, \"\")", "ResetClicks"));
  // The reply reports the first failure even though the retry succeeded, so kInputDenied does not
  // imply that something is still down.
  EXPECT_TRUE(fake_.NothingDown());
}

TEST_F(ControllerTest, CleanupReleasesTheListsOnNoDisplay) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyN", true)).OK);
  fake_.ClearCalls();
  // None of these were pressed through the controller. They are posted as listed, in order and
  // with the repeated KeyX sent twice, after the controller has released its own KeyN for display
  // "1".
  Response r = Cleanup({"KeyX", "Escape", "KeyX"}, {2, 0});
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(ctl_.Armed());
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(key KeyN up, \"1\")", "ResetClicks",
                          "Apply(key KeyX up, \"\")", "Apply(key Escape up, \"\")",
                          "Apply(key KeyX up, \"\")", "Apply(button 2 up at -1,-1 pos 0, \"\")",
                          "Apply(button 0 up at -1,-1 pos 0, \"\")"));
}

TEST_F(ControllerTest, CleanupTriesEveryPostingAndKeepsItsListsApart) {
  fake_.FailAppliesIf(FakeAdapter::KeyRelease("KeyX"));
  // KeyX fails, but KeyY and button 1 are still tried before the failure is reported. The second
  // ResetClicks is from the stop behind that failure.
  Response r = Cleanup({"KeyX", "KeyY"}, {1});
  EXPECT_EQ(r.Error, ErrorCode::kInputDenied);
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "ResetClicks", "Apply(key KeyX up, \"\") failed",
                          "Apply(key KeyY up, \"\")", "Apply(button 1 up at -1,-1 pos 0, \"\")",
                          "ResetClicks"));
  // The failed key was never the controller's: nothing retries it.
  fake_.ClearCalls();
  EXPECT_TRUE(Run("stop").OK);
  EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "ResetClicks"));
}

TEST_F(ControllerTest, CleanupEmptyListsReleasesAndDisarms) {
  Armed();
  ASSERT_TRUE(Send(Button(0, true, 0.25, 0.75, 1)).OK);
  fake_.ClearCalls();
  // Empty lists are valid input; the command then amounts to a stop.
  EXPECT_TRUE(Cleanup({}, {}).OK);
  EXPECT_FALSE(ctl_.Armed());
  EXPECT_TRUE(fake_.NothingDown());
  EXPECT_THAT(
      fake_.Trace(),
      ElementsAre("Permission(false)", "Apply(button 0 up at -1,-1 pos 0, \"1\")", "ResetClicks"));
}

TEST_F(ControllerTest, CleanupLimits) {
  const std::vector<std::string> k80(80, "KeyA");
  const std::vector<std::string> k81(81, "KeyA");
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::int64_t> buttons;
    bool accepted;
  };
  // At most 80 keys and 3 buttons, repeats counted, with buttons from 0 to 2 and known,
  // case-sensitive key names. The lists are checked in full before the first post: {"KeyA",
  // "keya"} posts nothing, not even the valid KeyA.
  const Case cases[] = {
      {"80 keys, 3 buttons", k80, {0, 1, 2}, true},
      {"81 keys", k81, {}, false},
      {"4 buttons", {}, {0, 1, 2, 0}, false},
      {"button 3", {"KeyA"}, {3}, false},
      {"button -1", {"KeyA"}, {0, -1}, false},
      {"unknown key last", {"KeyA", "keya"}, {0}, false},
      {"empty key name", {""}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Armed();
    ASSERT_TRUE(Send(Key("KeyO", true)).OK);
    fake_.ClearCalls();
    Response r = Cleanup(c.keys, c.buttons);
    EXPECT_FALSE(ctl_.Armed());
    if (c.accepted) {
      EXPECT_TRUE(r.OK);
      // One for the controller's own KeyO plus the lists: 1 + 80 + 3 = 84 in the accepted row.
      EXPECT_EQ(fake_.Count(FakeCall::Kind::kApply), 1 + c.keys.size() + c.buttons.size());
    } else {
      // Cleanup stops before it judges the lists, so KeyO goes up even for a refused command. The
      // failure then stops once more, hence two ResetClicks.
      EXPECT_EQ(r.Error, ErrorCode::kInvalidInput);
      // Only the controller's own key was released; nothing from the lists.
      EXPECT_THAT(fake_.Trace(), ElementsAre("Permission(false)", "Apply(key KeyO up, \"1\")",
                                             "ResetClicks", "ResetClicks"));
    }
  }
}

TEST_F(ControllerTest, CleanupIgnoresItsOwnStopFailure) {
  Armed();
  ASSERT_TRUE(Send(Key("KeyP", true)).OK);
  // Uses up the failure on the controller's own release of KeyP, so the one from the list succeeds
  // and decides the result.
  fake_.FailNextApplies(1);
  EXPECT_TRUE(Cleanup({"KeyP"}, {}).OK);  // the listed release posts
  EXPECT_TRUE(fake_.NothingDown());
  fake_.ClearCalls();
  // The controller's own entry survived its failed release and is retried.
  EXPECT_TRUE(Run("stop").OK);
  EXPECT_THAT(fake_.Trace(),
              ElementsAre("Permission(false)", "Apply(key KeyP up, \"\")", "ResetClicks"));
}

// No pair of instants a caller can pass may overflow the window test.
// Input may post until the window ends and not after; releases always post.
TEST_F(ControllerTest, InputIsGivenTheWindowEndAndReleasesNoDeadline) {
  Armed(At(10s));
  // Moves the end of the window from 13 s to 14 s; the key at 12 s does not move it further.
  ASSERT_TRUE(Run("heartbeat", At(11s)).OK);
  ASSERT_TRUE(Send(Key("KeyA", true), At(12s)).OK);
  ASSERT_TRUE(Send(Text("long"), At(13999ms)).OK);
  // A text that stops at the window's end fails; what is held is released.
  fake_.FailAppliesIf([](const Event& e, const Display&) { return e.Type == "text"; });
  EXPECT_EQ(Send(Text("longer"), At(13999ms)).Error, ErrorCode::kInputDenied);
  std::vector<FakeCall> applies = fake_.Applies();
  // KeyA down, the two texts, and the release of KeyA after the second text failed.
  ASSERT_EQ(applies.size(), 4u);
  // Last heartbeat at 11 s plus the three-second window, whatever the instant of the input itself.
  EXPECT_EQ(applies[0].deadline, At(14s));
  EXPECT_EQ(applies[1].deadline, At(14s));
  EXPECT_EQ(applies[2].deadline, At(14s));
  EXPECT_EQ(applies[3].Describe(), R"(Apply(key KeyA up, "1"))");
  EXPECT_EQ(applies[3].deadline, kNoDeadline);
  EXPECT_FALSE(ctl_.Armed());
  EXPECT_TRUE(fake_.NothingDown());

  // Cleanup and stop post with no deadline either.
  fake_.FailAppliesIf({});
  Armed(At(20s));
  ASSERT_TRUE(Send(Button(0, true, 0.25, 0.75, 1), At(21s)).OK);
  ASSERT_TRUE(Run("stop", At(22s)).OK);
  ASSERT_TRUE(Cleanup({"KeyB"}, {1}).OK);
  applies = fake_.Applies();
  // The button press, its release by the stop, then KeyB and button 1 from the cleanup.
  ASSERT_EQ(applies.size(), 4u);
  // Armed at 20 s plus 3 s. This press is the only post here that is input, so the only one with a
  // deadline.
  EXPECT_EQ(applies[0].deadline, At(23s));
  for (std::size_t i = 1; i < applies.size(); ++i) EXPECT_EQ(applies[i].deadline, kNoDeadline);

  // A window whose end the clock cannot hold has none.
  Armed(Instant::max() - 1s);
  // Armed one second before the latest instant, so the end would lie two seconds beyond what the
  // clock can represent; the sum must not wrap round into the past.
  ASSERT_TRUE(Send(Move(0.5, 0.5), Instant::max() - 1s).OK);
  ASSERT_EQ(fake_.Applies().size(), 1u);
  EXPECT_EQ(fake_.Applies()[0].deadline, kNoDeadline);
  Armed(Instant::min());
  ASSERT_TRUE(Send(Move(0.5, 0.5), Instant::min()).OK);
  // At the low end the sum fits, so the ordinary deadline applies.
  EXPECT_EQ(fake_.Applies()[0].deadline, Instant::min() + 3s);
}

TEST_F(ControllerTest, ExtremeInstants) {
  ASSERT_TRUE(ArmOn(kMain, Instant::min()).OK);
  // The span between the earliest and latest instants is too large for the clock's signed count. A
  // wrapped difference could look negative and keep the controller armed.
  ctl_.Tick(Instant::max());
  EXPECT_FALSE(ctl_.Armed());

  ASSERT_TRUE(ArmOn(kMain, Instant::max()).OK);
  EXPECT_TRUE(Send(Move(0.5, 0.5), Instant::max()).OK);
  EXPECT_TRUE(Send(Move(0.5, 0.5, 2), Instant::min()).OK);  // before the arm: inside the window
  // Also earlier than the arming, and likewise inside the window.
  ctl_.Tick(Instant::min());
  EXPECT_TRUE(ctl_.Armed());

  ASSERT_TRUE(ArmOn(kMain, Instant{}).OK);  // the zero instant is an ordinary one
  // Refused because three seconds have passed, while the arm at zero itself succeeded: zero does
  // not stand for "not armed".
  EXPECT_EQ(Send(Move(0.5, 0.5), Instant{} + 3s).Error, ErrorCode::kNotArmed);
}

// An adapter with devices of its own: told when the controller arms and
// disarms, and, at each disarm, how much it still held.
class DeviceAdapter : public FakeAdapter {
 public:
  void Armed(const Display& d) override { told.push_back("Armed(" + d.ID + ")"); }
  // Counts the keys at the moment of the notice. A notice sent before the releases would read "1
  // keys down" for the first period below, in which KeyA is held.
  void Disarmed() override {
    told.push_back("Disarmed, " + std::to_string(KeysDown().size()) + " keys down");
  }
  // One list for both notices, so their relative order is checked too.
  std::vector<std::string> told;
};

TEST(ControllerDevices, AdaptersAreToldOfEachArmAndEachDisarmAfterTheReleases) {
  DeviceAdapter fake;
  fake.SetDisplays({kMain, kSide});
  Controller ctl(fake);
  std::int64_t id = 0;
  // Takes the command by value, so arm_main and stop can be sent repeatedly, each time under a new
  // ID.
  auto run = [&](Command c, Instant now = kT0) {
    c.ID = ++id;
    return ctl.Handle(c, now);
  };
  Command arm_main, arm_side, stop, key, bad;
  arm_main.Op = "arm";
  arm_main.Display = kMain;
  arm_side.Op = "arm";
  arm_side.Display = kSide;
  stop.Op = "stop";
  key.Op = "input";
  key.Event = Key("KeyA", true);
  bad.Op = "input";
  // Not a known key name, so the input is refused as a whole and the controller disarms.
  bad.Event = Key("NoSuchKey", true);

  ASSERT_TRUE(run(arm_main).OK);
  ASSERT_TRUE(run(key).OK);
  ASSERT_TRUE(run(arm_side).OK);  // arming again disarms first
  ASSERT_TRUE(run(stop).OK);
  ASSERT_TRUE(run(stop).OK);  // not armed: nothing to tell
  ASSERT_TRUE(run(arm_main).OK);
  ASSERT_FALSE(run(bad).OK);  // a failed command disarms
  ASSERT_TRUE(run(arm_main).OK);
  // Exactly the end of the window, which already counts as over.
  ctl.Tick(kT0 + kHeartbeatWindow);  // so does the end of the window
  // Four armed periods, ended in turn by the second arm, a stop, the bad input and the tick. The
  // repeated stop adds no entry.
  EXPECT_EQ(fake.told,
            (std::vector<std::string>{"Armed(1)", "Disarmed, 0 keys down", "Armed(2)",
                                      "Disarmed, 0 keys down", "Armed(1)", "Disarmed, 0 keys down",
                                      "Armed(1)", "Disarmed, 0 keys down"}));
}

}  // namespace
}  // namespace desktopinput
