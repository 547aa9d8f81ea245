// Micro-benchmarks of the per-command path: decoding typical lines, encoding
// responses, one "input" through the controller against a desktop that does
// nothing, and the click tracker.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktopinput/adapter.h"
#include "desktopinput/controller.h"
#include "desktopinput/input.h"
#include "desktopinput/json_reader.h"
#include "desktopinput/json_writer.h"
#include "desktopinput/mac/clicks.h"

namespace desktopinput {
namespace {

// A desktop that accepts everything and records nothing, so that only the
// controller's own work is measured.
class NullDesktop final : public Adapter {
 public:
  Status Apply(const Event&, const Display&, Instant) override { return Status(); }
  Status Displays(std::vector<Display>* out) override {
    *out = displays;
    return Status();
  }
  bool Permission(bool) override { return true; }

  std::vector<Display> displays = {{"1", 0, 0, 1440, 900}};
};

constexpr std::string_view kMove =
    R"({"id":1234,"op":"input","event":{"type":"move","x":0.51234,"y":0.25,"position":40}})";
constexpr std::string_view kButton =
    R"({"id":1235,"op":"input","event":{"type":"button","x":0.5,"y":0.5,"position":41,"button":0,"down":true}})";
constexpr std::string_view kKey =
    R"({"id":1236,"op":"input","event":{"type":"key","code":"ShiftLeft","down":true}})";
constexpr std::string_view kText =
    R"({"id":1237,"op":"input","event":{"type":"text","text":"The quick brown fox jumps over the lazy dog, 0123456789 abcdefghi"}})";
constexpr std::string_view kHeartbeat = R"({"id":1238,"op":"heartbeat"})";

void BM_Decode(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    std::optional<Command> cmd = DecodeCommand(line);
    benchmark::DoNotOptimize(cmd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK_CAPTURE(BM_Decode, move, kMove);
BENCHMARK_CAPTURE(BM_Decode, button, kButton);
BENCHMARK_CAPTURE(BM_Decode, key, kKey);
BENCHMARK_CAPTURE(BM_Decode, text64, kText);
BENCHMARK_CAPTURE(BM_Decode, heartbeat, kHeartbeat);

void BM_Encode(benchmark::State& state, int displays) {
  Response r;
  r.ID = 123456;
  r.Permission = true;
  r.OK = displays > 0;
  if (displays == 0) r.Error = ErrorCode::kNotArmed;
  for (int i = 0; i < displays; ++i) {
    r.Displays.push_back(Display{std::to_string(69731840 + i), 1920.0 * i, -180.5, 1920, 1080});
  }
  std::string line;  // reused, as the loop does
  for (auto _ : state) {
    bool ok = EncodeResponse(r, &line);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK_CAPTURE(BM_Encode, error, 0);
BENCHMARK_CAPTURE(BM_Encode, four_displays, 4);

// A whole "input" of a move: permission, display list, validation, the
// stale-move filter and Apply.
void BM_HandleMove(benchmark::State& state) {
  NullDesktop desktop;
  Controller c(desktop);
  Instant now = Clock::now();
  Command arm;
  arm.Op = "arm";
  arm.Display = desktop.displays[0];
  if (!c.Handle(arm, now).OK) state.SkipWithError("arm refused");
  Command move = *DecodeCommand(kMove);
  std::int64_t position = 1;
  for (auto _ : state) {
    move.Event.Position = position++;
    Response r = c.Handle(move, now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HandleMove);

// The whole per-command work of the loop for a heartbeat: decode, Handle,
// encode.
void BM_LineToResponse(benchmark::State& state) {
  NullDesktop desktop;
  Controller c(desktop);
  Instant now = Clock::now();
  Command arm;
  arm.Op = "arm";
  arm.Display = desktop.displays[0];
  (void)c.Handle(arm, now);
  std::string line;
  for (auto _ : state) {
    std::optional<Command> cmd = DecodeCommand(kHeartbeat);
    Response r = c.Handle(*cmd, now);
    bool ok = EncodeResponse(r, &line);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_LineToResponse);

// Press, release and a short move of the main button, as a double click
// followed by a drag would produce.
void BM_ClickTracker(benchmark::State& state) {
  ClickTracker t;
  Instant now = Clock::now();
  constexpr std::int64_t kInterval = 500'000'000;
  for (auto _ : state) {
    now += std::chrono::milliseconds(100);
    std::int64_t n = t.Button(0, true, 100, 100, now, kInterval);
    t.Move(102, 101);
    n += t.Button(0, false, 102, 101, now, kInterval);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ClickTracker);

}  // namespace
}  // namespace desktopinput

BENCHMARK_MAIN();
