#include "desktopinput/wayland/portal_adapter_linux.h"

#include <gtest/gtest.h>

#include <vector>

namespace desktopinput {
namespace {

PortalStream Stream(std::uint32_t node, int w, int h) {
  PortalStream s;
  s.node = node;
  s.width = w;
  s.height = h;
  return s;
}
PortalStream Placed(std::uint32_t node, int x, int y, int w, int h) {
  PortalStream s = Stream(node, w, h);
  s.placed = true;
  s.x = x;
  s.y = y;
  return s;
}
Display Output(double x, double y, double w, double h) { return Display{"1", x, y, w, h}; }

struct Case {
  const char* what;
  std::vector<PortalStream> streams;
  std::vector<Display> outputs;
  std::vector<PortalStream> placed;
};

TEST(PlaceStreams, UnplacedStreamsTakeTheOutputsOnlyWhenTheyAreThemOneForOne) {
  const std::vector<Display> two = {Output(0, 0, 1280, 720), Output(1280, 0, 1920, 1080)};
  const Case cases[] = {
      {"positions the portal gave are kept, whatever the outputs",
       {Placed(5, 100, 0, 1280, 720)},
       two,
       {Placed(5, 100, 0, 1280, 720)}},
      {"one for one, in order and by size: each is its output",
       {Stream(5, 1280, 720), Stream(7, 1920, 1080)},
       two,
       {Placed(5, 0, 0, 1280, 720), Placed(7, 1280, 0, 1920, 1080)}},
      {"fewer streams than outputs: which is which is unknown",
       {Stream(7, 1920, 1080)},
       two,
       {Stream(7, 1920, 1080)}},
      {"the sizes in another order: placed nowhere",
       {Stream(5, 1920, 1080), Stream(7, 1280, 720)},
       two,
       {Stream(5, 1920, 1080), Stream(7, 1280, 720)}},
      {"no outputs known: placed nowhere", {Stream(5, 1280, 720)}, {}, {Stream(5, 1280, 720)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PortalStream> got = PlaceStreams(c.streams, c.outputs);
    ASSERT_EQ(got.size(), c.placed.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].node, c.placed[i].node) << i;
      EXPECT_EQ(got[i].placed, c.placed[i].placed) << i;
      if (!c.placed[i].placed) continue;
      EXPECT_EQ(got[i].x, c.placed[i].x) << i;
      EXPECT_EQ(got[i].y, c.placed[i].y) << i;
      EXPECT_EQ(got[i].width, c.placed[i].width) << i;
      EXPECT_EQ(got[i].height, c.placed[i].height) << i;
    }
  }
}

}  // namespace
}  // namespace desktopinput
