/*
 * Keeps a region as a flat list of rectangles grouped into bands: neighbours in the list with the
 * same top and bottom, sorted by left, the bands running downwards. Union rebuilds the list band
 * by band and intersection clips its entries; simplify then joins bands that no longer need to be
 * apart. A band ending at 10 and one starting at 10 touch without overlapping.
 */
#include "tessel/graphics/rectangle_processing.hpp"

#include <algorithm>
#include <optional>

namespace tessel::graphics {

using pdu::InclusiveRectangle;

namespace {

InclusiveRectangle rect(std::uint16_t left, std::uint16_t top, std::uint16_t right, std::uint16_t bottom) {
  return InclusiveRectangle{{left, top, right, bottom}};
}

// One past the last entry of the band that starts at `first`.
std::size_t band_end(const std::vector<InclusiveRectangle>& rects, std::size_t first) {
  std::size_t end = first;
  while (end < rects.size() && rects[end].top == rects[first].top) ++end;
  return end;
}

// Whether the band's entries cover [r.left, r.right] with one entry.
bool band_covers(const std::vector<InclusiveRectangle>& rects, std::size_t first, std::size_t end,
                 const InclusiveRectangle& r) {
  for (std::size_t i = first; i < end; ++i) {
    // Entries run left to right, so once one starts past r.left, no later one can cover it.
    if (rects[i].left > r.left) return false;
    if (rects[i].right >= r.right) return true;
  }
  return false;
}

std::optional<InclusiveRectangle> intersect(const InclusiveRectangle& a, const InclusiveRectangle& b) {
  const InclusiveRectangle out =
      rect(std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom));
  // Bounds are inclusive: rectangles sharing just an edge still give a result, with left equal to
  // right or top to bottom.
  if (out.left > out.right || out.top > out.bottom) return std::nullopt;
  return out;
}

}  // namespace

void Region::union_rectangle(const InclusiveRectangle& r) {
  std::vector<InclusiveRectangle> scratch;
  union_rectangle(r, scratch);
}

// `out` must not be this region's own list, which is still read after the clear. The final swap
// leaves the old entries in it, so a caller can pass it again and reuse the storage.
void Region::union_rectangle(const InclusiveRectangle& r, std::vector<InclusiveRectangle>& out) {
  if (rectangles.empty()) {
    rectangles.assign(1, r);
    extents = r;
    return;
  }

  const InclusiveRectangle e = extents;
  const std::vector<InclusiveRectangle>& cur = rectangles;
  out.clear();
  out.reserve(cur.size() + 1);

  if (e.top > r.top) out.push_back(rect(r.left, r.top, r.right, std::min(r.bottom, e.top)));

  for (std::size_t first = 0; first < cur.size();) {
    const std::size_t end = band_end(cur, first);
    const std::uint16_t band_top = cur[first].top;
    const std::uint16_t band_bottom = cur[first].bottom;
    std::uint16_t gap_top;

    // A band that r at most touches from above or below, or that already covers r, is copied
    // unchanged.
    if (band_bottom <= r.top || band_top >= r.bottom ||
        (band_top <= r.top && band_bottom >= r.bottom && band_covers(cur, first, end, r))) {
      out.insert(out.end(), cur.begin() + static_cast<std::ptrdiff_t>(first),
                 cur.begin() + static_cast<std::ptrdiff_t>(end));
      gap_top = r.top;
    } else {
      // Otherwise the band is cut into up to three: for a band from 0 to 10 and r from 4 to 6, the
      // old columns for 0 to 4, merged ones for 4 to 6, the old ones again for 6 to 10.
      if (band_top < r.top) {
        for (std::size_t i = first; i < end; ++i) out.push_back(rect(cur[i].left, band_top, cur[i].right, r.top));
      }

      const std::uint16_t mt = std::max(band_top, r.top);
      const std::uint16_t mb = std::min(band_bottom, r.bottom);
      std::size_t i = first;
      for (; i < end && cur[i].right < r.left; ++i) out.push_back(rect(cur[i].left, mt, cur[i].right, mb));
      // With entries 0 to 10 and 20 to 30 and r from 5 to 25, the left edge becomes 0, the first
      // entry is swallowed, and the second extends the right edge to 30.
      const std::uint16_t merged_left = i < end ? std::min(r.left, cur[i].left) : r.left;
      while (i < end && cur[i].right < r.right) ++i;
      std::uint16_t merged_right = r.right;
      if (i < end && cur[i].left < r.right) {
        merged_right = cur[i].right;
        ++i;
      }
      out.push_back(rect(merged_left, mt, merged_right, mb));
      for (; i < end; ++i) out.push_back(rect(cur[i].left, mt, cur[i].right, mb));

      if (band_bottom > r.bottom) {
        for (std::size_t k = first; k < end; ++k) out.push_back(rect(cur[k].left, r.bottom, cur[k].right, band_bottom));
      }
      gap_top = band_bottom;
    }

    // Where the next band doesn't touch this one, r alone fills the space between, as a band of
    // its own.
    if (end < cur.size()) {
      const std::uint16_t next_top = cur[end].top;
      if (next_top != band_bottom && band_bottom < r.bottom && next_top > r.top)
        out.push_back(rect(r.left, gap_top, r.right, std::min(r.bottom, next_top)));
    }
    first = end;
  }

  if (e.bottom < r.bottom) out.push_back(rect(r.left, std::max(r.top, e.bottom), r.right, r.bottom));

  rectangles.swap(out);
  extents = e.union_with(r);
  simplify();
}

Region Region::intersect_rectangle(const InclusiveRectangle& r) const {
  Region out;
  intersect_rectangle(r, out);
  return out;
}

// `out` must be a different region, as it is emptied before this one is read.
void Region::intersect_rectangle(const InclusiveRectangle& r, Region& out) const {
  out.extents = InclusiveRectangle{};
  out.rectangles.clear();
  if (rectangles.empty()) return;
  if (rectangles.size() == 1) {
    if (auto i = intersect(extents, r)) {
      out.extents = *i;
      out.rectangles.push_back(*i);
    }
    return;
  }
  for (const InclusiveRectangle& entry : rectangles) {
    // Bands are sorted by top, so nothing further down can meet r.
    if (entry.top > r.bottom) break;
    if (auto i = intersect(entry, r)) out.rectangles.push_back(*i);
  }
  out.extents = InclusiveRectangle::union_all(out.rectangles).value_or(InclusiveRectangle{});
  out.simplify();
}

void Region::simplify() {
  if (rectangles.size() < 2) return;
  std::size_t band1 = 0;
  for (;;) {
    const std::size_t band2 = band_end(rectangles, band1);
    if (band2 == rectangles.size()) return;
    const std::size_t band2_end = band_end(rectangles, band2);
    const std::size_t count = band2 - band1;
    bool merge = count == band2_end - band2 && rectangles[band1].bottom == rectangles[band2].top;
    for (std::size_t k = 0; merge && k < count; ++k) {
      merge = rectangles[band1 + k].left == rectangles[band2 + k].left &&
              rectangles[band1 + k].right == rectangles[band2 + k].right;
    }
    if (merge) {
      // band1 stays put after a merge so the grown band is tried against the next: 0 to 4, 4 to 6
      // and 6 to 10 with equal columns end as 0 to 10.
      const std::uint16_t bottom = rectangles[band2].bottom;
      for (std::size_t k = band1; k < band2; ++k) rectangles[k].bottom = bottom;
      rectangles.erase(rectangles.begin() + static_cast<std::ptrdiff_t>(band2),
                       rectangles.begin() + static_cast<std::ptrdiff_t>(band2_end));
    } else {
      band1 = band2;
    }
  }
}

std::string Region::debug() const {
  std::string out = "Region { extents: " + extents.debug() + ", rectangles: [";
  for (std::size_t i = 0; i < rectangles.size(); ++i) {
    if (i != 0) out += ", ";
    out += rectangles[i].debug();
  }
  out += "] }";
  return out;
}

}  // namespace tessel::graphics
