#include "tessel/egfx/compositor.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>

#include "tessel/session/log.hpp"

namespace tessel::egfx {
namespace {

using Bytes = std::vector<std::uint8_t>;

Rectangle rect(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) { return Rectangle{{l, t, r, b}}; }

// What the compositor holds, counted from the outside.
std::size_t holdings(const Compositor& c) {
  std::size_t bytes = 10 * c.dirty().size();
  for (const auto& [id, s] : c.surfaces()) bytes += s.pixels.size();
  for (const auto& [slot, e] : c.cache()) bytes += e.pixels.size();
  for (const OutputUpdate& u : c.pending()) bytes += u.data.size();
  return bytes + c.kept_for_reuse();
}

// A surface whose every pixel tells its position: R = x, G = y, B = id, A = 0xFF.
void paint_positions(Compositor& c, std::uint16_t id) {
  const Surface* s = c.surface(id);
  Bytes pixels;
  for (std::uint16_t y = 0; y < s->height; ++y)
    for (std::uint16_t x = 0; x < s->width; ++x)
      pixels.insert(pixels.end(),
                    {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(id), 0xFF});
  c.apply_bitmap(id, rect(0, 0, s->width, s->height), pixels);
}

const std::uint8_t* pixel_at(const Compositor& c, std::uint16_t id, std::size_t x, std::size_t y) {
  const Surface* s = c.surface(id);
  return s->pixels.data() + (y * s->width + x) * 4;
}

class LogCapture {
 public:
  explicit LogCapture(const char* name) : logger_(session::module_logger(name)), level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(Compositor, AllocatedEqualsWhatItHoldsAfterEveryStep) {
  Compositor c;
  const Point at[] = {{5, 5}, {60, 60}};
  const Rectangle fill[] = {rect(0, 0, 50, 50), rect(10, 10, 20, 20)};
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"reset", [&] { c.reset(1920, 1080); }},
      {"create 1", [&] { c.create_surface(1, 100, 100); }},
      {"create 2", [&] { c.create_surface(2, 64, 64); }},
      {"map 1",
       [&] {
         c.map_surface(1, {0, 0, 100, 100});
       }},
      {"map 2 scaled",
       [&] {
         c.map_surface(2, {200, 0, 96, 96});
       }},
      {"fill",
       [&] {
         c.solid_fill(1, {1, 2, 3, 4}, fill);
       }},
      {"bitmap", [&] { c.apply_bitmap(2, rect(8, 8, 24, 24), Bytes(16 * 16 * 4, 7)); }},
      {"copy", [&] { c.surface_to_surface(1, 2, rect(0, 0, 30, 30), at); }},
      {"to cache", [&] { c.surface_to_cache(1, 3, rect(0, 0, 16, 16)); }},
      {"cache over", [&] { c.surface_to_cache(2, 3, rect(0, 0, 8, 8)); }},
      {"from cache", [&] { c.cache_to_surface(3, 1, at); }},
      {"end frame", [&] { c.end_frame(); }},
      {"second end frame", [&] { c.end_frame(); }},
      {"take", [&] { EXPECT_FALSE(c.take_output().empty()); }},
      {"recreate 1", [&] { c.create_surface(1, 30, 30); }},
      {"fill unmapped", [&] { c.solid_fill(1, {}, fill); }},
      {"evict", [&] { c.evict_cache_entry(3); }},
      {"cache again", [&] { c.surface_to_cache(2, 9, rect(0, 0, 64, 64)); }},
      {"dirty before reset", [&] { c.solid_fill(2, {}, fill); }},
      {"end frame pending", [&] { c.end_frame(); }},
      {"reset keeps cache", [&] { c.reset(800, 600); }},
      {"delete unknown", [&] { c.delete_surface(2); }},
  };
  for (const auto& [label, step] : steps) {
    step();
    EXPECT_EQ(c.allocated(), holdings(c)) << "after " << label;
  }
  EXPECT_TRUE(c.surfaces().empty());
  EXPECT_TRUE(c.pending().empty());
  EXPECT_EQ(c.allocated(), 64u * 64 * 4);  // the cache entry alone
}

TEST(Compositor, SurfaceSizesOutsideTheLimitsOrTheBudgetCreateNothing) {
  Compositor c;
  for (auto [w, h] : {std::pair<int, int>{0, 10}, {16385, 10}, {10, 16385}}) {
    c.create_surface(1, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    EXPECT_EQ(c.surface(1), nullptr) << w << "x" << h;
  }

  c.create_surface(1, 10, 10);
  c.map_surface(1, {0, 0, 10, 10});
  LogCapture log("tessel_egfx::compositor");
  c.create_surface(1, 16384, 16384);  // four times the budget: refused, and the old surface is gone
  EXPECT_EQ(c.surface(1), nullptr);
  EXPECT_EQ(c.allocated(), holdings(c));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("compositor allocation refused: budget exhausted len=1073741824 allocated=10 "
                          "budget=268435456"),
            std::string::npos);

  c.create_surface(1, 20, 10);
  ASSERT_NE(c.surface(1), nullptr);
  EXPECT_EQ(c.surface(1)->pixels.size(), 800u);
  EXPECT_FALSE(c.surface(1)->mapping);
}

// Surfaces of every size class (from the allocator, mapped, in large pages) start as zeros, also
// when one replaces a surface of the same id that was drawn on; a warm-up, running while the
// surface is read, drawn on and replaced, changes none of that. What a large surface makes ahead
// for its first update is charged.
TEST(Compositor, NewSurfacesReadAsZeros) {
  Compositor c;
  for (const std::uint16_t side : {std::uint16_t{16}, std::uint16_t{400}, std::uint16_t{1920}}) {
    SCOPED_TRACE(side);
    for (int round = 0; round < 2; ++round) {
      c.create_surface(1, side, side);
      c.warm_new_surfaces();
      EXPECT_EQ(c.allocated(), holdings(c));
      const Surface* s = c.surface(1);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(s->pixels.size(), std::size_t{side} * side * 4);
      EXPECT_TRUE(std::all_of(s->pixels.begin(), s->pixels.end(), [](std::uint8_t b) { return b == 0; }));
      const Rectangle all[] = {rect(0, 0, side, side)};
      c.solid_fill(1, {9, 9, 9, 9}, all);
    }
  }
}

TEST(Compositor, SolidFillWritesRgbaOverTheClippedArea) {
  Compositor c;
  c.create_surface(1, 150, 150);
  const Rectangle r[] = {rect(100, 100, 200, 200)};
  c.solid_fill(1, Color{0x10, 0x20, 0x30, 0x00}, r);
  std::size_t filled = 0;
  for (std::size_t y = 0; y < 150; ++y)
    for (std::size_t x = 0; x < 150; ++x) {
      const std::uint8_t* p = pixel_at(c, 1, x, y);
      const bool inside = x >= 100 && y >= 100;
      EXPECT_EQ(Bytes(p, p + 4), inside ? (Bytes{0x30, 0x20, 0x10, 0xFF}) : Bytes(4, 0)) << x << "," << y;
      filled += inside;
    }
  EXPECT_EQ(filled, 50u * 50);
  ASSERT_EQ(c.dirty().size(), 1u);
  EXPECT_EQ(c.dirty()[0], (DirtyRect{100, 100, 150, 150, 1}));

  // Nothing starts outside the surface or on an unknown one.
  const Rectangle outside[] = {rect(150, 0, 160, 10), rect(20, 20, 10, 10)};
  c.solid_fill(1, {}, outside);
  c.solid_fill(7, {}, r);
  EXPECT_EQ(c.dirty().size(), 1u);
}

TEST(Compositor, DirtyRectanglesMergeOnlyIntoTheLastWhenItContainsThem) {
  struct Case {
    Rectangle first, second;
    std::size_t recorded;
  };
  for (const Case& k : {Case{rect(0, 0, 10, 10), rect(0, 0, 10, 10), 1}, Case{rect(0, 0, 10, 10), rect(0, 0, 5, 5), 1},
                        Case{rect(0, 0, 5, 5), rect(0, 0, 10, 10), 2}}) {
    Compositor c;
    c.create_surface(1, 64, 64);
    c.solid_fill(1, {}, std::span(&k.first, 1));
    c.solid_fill(1, {}, std::span(&k.second, 1));
    EXPECT_EQ(c.dirty().size(), k.recorded);
  }
  // Only the last entry is compared.
  Compositor c;
  c.create_surface(1, 64, 64);
  const Rectangle rs[] = {rect(0, 0, 10, 10), rect(20, 20, 30, 30), rect(0, 0, 10, 10)};
  c.solid_fill(1, {}, rs);
  EXPECT_EQ(c.dirty().size(), 3u);
}

TEST(Compositor, SurfaceToSurfaceReadsThePixelsAsTheyWereBefore) {
  struct Case {
    const char* label;
    Rectangle source;
    std::vector<Point> points;
  };
  const std::vector<Case> cases = {
      {"down and right", rect(0, 0, 20, 20), {{5, 5}}},
      {"up and left", rect(5, 5, 25, 25), {{0, 0}}},
      {"within a row", rect(0, 3, 30, 4), {{2, 3}}},
      {"two overlapping copies", rect(0, 0, 20, 20), {{10, 10}, {5, 0}}},
      {"partly outside", rect(30, 30, 60, 60), {{35, 35}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    Compositor c;
    c.create_surface(1, 40, 40);
    paint_positions(c, 1);
    const Bytes before(c.surface(1)->pixels.begin(), c.surface(1)->pixels.end());
    c.surface_to_surface(1, 1, k.source, k.points);

    // Expected: every point's copy taken from `before`, later points over earlier ones.
    Bytes expected = before;
    const std::size_t w = std::min<std::size_t>(k.source.right - k.source.left, 40 - k.source.left);
    const std::size_t h = std::min<std::size_t>(k.source.bottom - k.source.top, 40 - k.source.top);
    for (const Point& p : k.points)
      for (std::size_t y = 0; y < h && p.y + y < 40; ++y)
        for (std::size_t x = 0; x < w && p.x + x < 40; ++x)
          std::copy_n(before.begin() + static_cast<std::ptrdiff_t>(((k.source.top + y) * 40 + k.source.left + x) * 4),
                      4, expected.begin() + static_cast<std::ptrdiff_t>(((p.y + y) * 40 + p.x + x) * 4));
    EXPECT_EQ(Bytes(c.surface(1)->pixels.begin(), c.surface(1)->pixels.end()), expected);
  }
}

TEST(Compositor, SurfaceToSurfaceBetweenSurfacesClipsToBoth) {
  Compositor c;
  c.create_surface(1, 40, 40);
  c.create_surface(2, 16, 16);
  paint_positions(c, 1);
  const Point p[] = {{10, 12}};
  c.surface_to_surface(1, 2, rect(4, 4, 24, 24), p);
  EXPECT_EQ(Bytes(pixel_at(c, 2, 10, 12), pixel_at(c, 2, 10, 12) + 4), (Bytes{4, 4, 1, 0xFF}));
  EXPECT_EQ(Bytes(pixel_at(c, 2, 15, 15), pixel_at(c, 2, 15, 15) + 4), (Bytes{9, 7, 1, 0xFF}));
  EXPECT_EQ(c.dirty().back(), (DirtyRect{10, 12, 16, 16, 2}));
}

TEST(Compositor, CacheSlots) {
  Compositor c;
  c.create_surface(1, 32, 32);
  paint_positions(c, 1);
  c.end_frame();  // before any reset: empties the dirty list, outputs nothing

  {
    LogCapture log("tessel_egfx::compositor");
    const Point p[] = {{0, 0}};
    c.cache_to_surface(4, 1, p);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("CacheToSurface for an empty cache slot cache_slot=4 surface_id=1"), std::string::npos);
    EXPECT_TRUE(c.dirty().empty());
  }

  c.surface_to_cache(1, 4, rect(8, 8, 12, 40));  // clipped to 4 × 24
  ASSERT_NE(c.cache_entry(4), nullptr);
  EXPECT_EQ(c.cache_entry(4)->width, 4);
  EXPECT_EQ(c.cache_entry(4)->height, 24);
  c.surface_to_cache(1, 4, rect(0, 0, 2, 2));  // replaces, refunding the old entry
  EXPECT_EQ(c.cache_entry(4)->pixels.size(), 16u);
  EXPECT_EQ(c.allocated(), holdings(c));

  const Point p[] = {{30, 30}};
  c.cache_to_surface(4, 1, p);
  EXPECT_EQ(Bytes(pixel_at(c, 1, 31, 31), pixel_at(c, 1, 31, 31) + 4), (Bytes{1, 1, 1, 0xFF}));
  EXPECT_EQ(c.dirty().back(), (DirtyRect{30, 30, 32, 32, 1}));
}

TEST(Compositor, RefusedChargesSkipTheWork) {
  Compositor c;
  c.reset(1000, 1000);
  c.create_surface(1, 16384, 4000);  // 262,144,000 bytes of the 268,435,456
  c.create_surface(2, 1000, 1000);   // 4,000,000 more; 2,291,456 left
  c.surface_to_cache(2, 5, rect(0, 0, 10, 10));
  ASSERT_NE(c.cache_entry(5), nullptr);
  c.surface_to_cache(2, 5, rect(0, 0, 1000, 1000));  // the old entry goes, the new one does not fit
  EXPECT_EQ(c.cache_entry(5), nullptr);
  EXPECT_EQ(c.allocated(), holdings(c));

  c.map_surface(2, {0, 0, 1000, 1000});
  c.end_frame();  // a whole-surface update does not fit
  EXPECT_TRUE(c.pending().empty());

  // Undelivered updates keep their charge until taken: the third 500 x 500 update is refused.
  for (int frame = 0; frame < 3; ++frame) {
    c.apply_bitmap(2, rect(0, 0, 500, 500), {});
    c.end_frame();
  }
  EXPECT_EQ(c.pending().size(), 2u);
  EXPECT_EQ(c.allocated(), holdings(c));
  EXPECT_EQ(c.take_output().size(), 2u);
  EXPECT_EQ(c.allocated(), 266'144'000u);
}

// Updates handed back through `take_output` carry the next ones: each buffer once more, in the
// same order, when the update fits it and needs at least half of it; their bytes stay charged
// while kept, and a reused buffer holds only the new update's pixels.
TEST(Compositor, HandedBackUpdatesCarryTheNextOnes) {
  Compositor c;
  c.reset(64, 64);
  c.create_surface(1, 64, 64);
  paint_positions(c, 1);
  c.map_surface(1, {0, 0, 64, 64});
  c.end_frame();
  std::vector<OutputUpdate> updates;
  c.take_output(updates);
  ASSERT_EQ(updates.size(), 1u);
  const std::uint8_t* const whole = updates[0].data.data();

  // Frames of two updates. The caller holds one frame's buffers while the next is composed, so
  // two sets take turns; the whole surface's buffer carries a 64 x 40 update (more than half).
  auto frame = [&] {
    c.apply_bitmap(1, rect(0, 10, 64, 50), copy_region(c.surface(1)->pixels, 64, 0, 10, 64, 40));
    c.apply_bitmap(1, rect(3, 4, 5, 6), copy_region(c.surface(1)->pixels, 64, 3, 4, 2, 2));
    c.end_frame();
    EXPECT_EQ(c.allocated(), holdings(c));
    c.take_output(updates);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].data, copy_region(c.surface(1)->pixels, 64, 0, 10, 64, 40));
    EXPECT_EQ(updates[1].data, copy_region(c.surface(1)->pixels, 64, 3, 4, 2, 2));
  };
  frame();
  const std::uint8_t* const first = updates[0].data.data();
  const std::uint8_t* const second = updates[1].data.data();
  EXPECT_EQ(c.kept_for_reuse(), 64u * 64 * 4);
  frame();
  EXPECT_EQ(updates[0].data.data(), whole);
  frame();
  EXPECT_EQ(updates[0].data.data(), first);
  EXPECT_EQ(updates[1].data.data(), second);
  EXPECT_EQ(c.kept_for_reuse(), 64u * 64 * 4 + 2 * 2 * 4);

  // A 2 x 2 update does not take the whole surface's buffer: it is given up.
  c.apply_bitmap(1, rect(3, 4, 5, 6), copy_region(c.surface(1)->pixels, 64, 3, 4, 2, 2));
  c.end_frame();
  EXPECT_EQ(c.kept_for_reuse(), 2u * 2 * 4);
  EXPECT_EQ(c.pending()[0].data, copy_region(c.surface(1)->pixels, 64, 3, 4, 2, 2));
  EXPECT_EQ(c.allocated(), holdings(c));

  // A reset keeps them, still charged.
  c.reset(64, 64);
  EXPECT_EQ(c.allocated(), holdings(c));
}

// A handed-back buffer of the same size is written over whole: the update shows the new pixels.
TEST(Compositor, ReusedUpdateBufferShowsTheNewPixels) {
  Compositor c;
  c.reset(16, 16);
  c.create_surface(1, 16, 16);
  c.map_surface(1, {0, 0, 16, 16});
  std::vector<OutputUpdate> updates;
  c.end_frame();
  c.take_output(updates);
  for (std::uint8_t shade : {0x11, 0x22, 0x33}) {
    const Bytes pixels(8 * 8 * 4, shade);
    c.apply_bitmap(1, rect(4, 4, 12, 12), pixels);
    c.end_frame();
    c.take_output(updates);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].data, pixels);
  }
}

// A cache slot filled again keeps its buffer for a region of the same size and gives up a larger
// one, so that what it holds is what is charged.
TEST(Compositor, CacheSlotsKeepTheirBufferForRegionsOfTheSameSize) {
  Compositor c;
  c.reset(64, 64);
  c.create_surface(1, 64, 64);
  paint_positions(c, 1);
  c.surface_to_cache(1, 5, rect(0, 0, 32, 32));
  c.surface_to_cache(1, 5, rect(8, 8, 16, 16));
  const CacheEntry* entry = c.cache_entry(5);
  EXPECT_EQ(entry->pixels.capacity(), 8u * 8 * 4);
  const std::uint8_t* const buffer = entry->pixels.data();
  c.surface_to_cache(1, 5, rect(20, 30, 28, 38));
  entry = c.cache_entry(5);
  EXPECT_EQ(entry->pixels.data(), buffer);
  EXPECT_EQ(entry->pixels, copy_region(c.surface(1)->pixels, 64, 20, 30, 8, 8));
  EXPECT_EQ(std::tuple(entry->width, entry->height), std::tuple(8, 8));
  EXPECT_EQ(c.allocated(), holdings(c));
}

TEST(Compositor, EndFrameMapsDirtyAreasToTheOutput) {
  // Unscaled, clipped by the output's edge.
  {
    Compositor c;
    c.reset(1920, 1080);
    c.create_surface(1, 100, 100);
    paint_positions(c, 1);
    c.map_surface(1, {1900, 1060, 100, 100});
    c.end_frame();
    auto updates = c.take_output();
    ASSERT_EQ(updates.size(), 1u);
    const OutputUpdate& u = updates[0];
    EXPECT_EQ((std::array{u.left, u.top, u.right, u.bottom}), (std::array<std::uint16_t, 4>{1900, 1060, 1920, 1080}));
    ASSERT_EQ(u.data.size(), 20u * 20 * 4);
    EXPECT_EQ(Bytes(u.data.begin(), u.data.begin() + 4), (Bytes{0, 0, 1, 0xFF}));
    EXPECT_EQ(Bytes(u.data.end() - 4, u.data.end()), (Bytes{19, 19, 1, 0xFF}));
    EXPECT_EQ(c.allocated(), holdings(c));
  }
  // 100 -> 200: every source pixel repeated 2 x 2.
  {
    Compositor c;
    c.reset(1920, 1080);
    c.create_surface(1, 100, 100);
    paint_positions(c, 1);
    c.map_surface(1, {0, 0, 200, 200});
    c.end_frame();
    c.take_output();
    // Rewrite the area (10, 10, 20, 20) with its own pixels: only it is dirty.
    c.apply_bitmap(1, rect(10, 10, 20, 20), copy_region(c.surface(1)->pixels, 100, 10, 10, 10, 10));
    c.end_frame();
    auto updates = c.take_output();
    ASSERT_EQ(updates.size(), 1u);
    const OutputUpdate& u = updates[0];
    EXPECT_EQ((std::array{u.left, u.top, u.right, u.bottom}), (std::array<std::uint16_t, 4>{20, 20, 40, 40}));
    for (std::size_t y = 0; y < 20; ++y)
      for (std::size_t x = 0; x < 20; ++x)
        EXPECT_EQ(Bytes(u.data.begin() + static_cast<std::ptrdiff_t>((y * 20 + x) * 4),
                        u.data.begin() + static_cast<std::ptrdiff_t>((y * 20 + x) * 4 + 4)),
                  (Bytes{static_cast<std::uint8_t>(10 + x / 2), static_cast<std::uint8_t>(10 + y / 2), 1, 0xFF}));
  }
  // 3 -> 2: edges round up.
  {
    Compositor c;
    c.reset(100, 100);
    c.create_surface(1, 3, 3);
    c.map_surface(1, {0, 0, 2, 2});
    c.end_frame();
    c.take_output();
    c.apply_bitmap(1, rect(1, 1, 2, 2), Bytes(4, 9));
    c.end_frame();
    auto updates = c.take_output();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ((std::array{updates[0].left, updates[0].top, updates[0].right, updates[0].bottom}),
              (std::array<std::uint16_t, 4>{1, 1, 2, 2}));
  }
}

TEST(Compositor, NothingReachesTheOutputBeforeTheFirstReset) {
  Compositor c;
  c.create_surface(1, 10, 10);
  c.map_surface(1, {0, 0, 10, 10});
  EXPECT_EQ(c.dirty().size(), 1u);
  c.end_frame();
  EXPECT_TRUE(c.dirty().empty());
  EXPECT_TRUE(c.pending().empty());
  EXPECT_EQ(c.allocated(), 400u);
}

TEST(Compositor, BitmapRowsNotBackedByDataAreSkipped) {
  Compositor c;
  c.create_surface(1, 8, 8);
  Bytes pixels(4 * 4 * 2 + 3, 0x55);             // two full rows of a 4-wide bitmap and a stub
  c.apply_bitmap(1, rect(6, 0, 10, 4), pixels);  // clipped to 2 columns
  EXPECT_EQ(Bytes(pixel_at(c, 1, 6, 1), pixel_at(c, 1, 6, 1) + 8), Bytes(8, 0x55));
  EXPECT_EQ(Bytes(pixel_at(c, 1, 6, 2), pixel_at(c, 1, 6, 2) + 8), Bytes(8, 0));
  EXPECT_EQ(c.dirty().back(), (DirtyRect{6, 0, 8, 4, 1}));
}

TEST(CopyRegion, RowsOutsideTheSourceAreZero) {
  const Bytes source = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};  // 2 x 2
  EXPECT_EQ(copy_region(source, 2, 1, 1, 1, 2), (Bytes{4, 4, 4, 4, 0, 0, 0, 0}));
  EXPECT_EQ(copy_region(source, 2, 0, 0, 2, 1), (Bytes{1, 1, 1, 1, 2, 2, 2, 2}));
}

}  // namespace
}  // namespace tessel::egfx
