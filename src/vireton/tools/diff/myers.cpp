#include "vireton/tools/diff/myers.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vireton::tools::diff {
namespace {

using Index = std::ptrdiff_t;

struct Point {
  Index x;
  Index y;
};

// Marks each old line removed and each new line inserted; the unmarked lines
// of both sides pair up in order as the common subsequence.
class Search {
 public:
  Search(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
         std::uint64_t budget)
      : a_(a), b_(b), budget_(budget), removed_(a.size(), 0), inserted_(b.size(), 0) {
    const Index n = std::ssize(a);
    const Index m = std::ssize(b);
    // Diagonals k = x - y run from -m to n; one sentinel on each side.
    offset_ = m + 1;
    forward_.assign(static_cast<std::size_t>(n + m + 3), 0);
    backward_.assign(static_cast<std::size_t>(n + m + 3), 0);
  }

  void run() { compare(0, std::ssize(a_), 0, std::ssize(b_)); }

  const std::vector<char>& removed() const { return removed_; }
  const std::vector<char>& inserted() const { return inserted_; }
  bool coarse() const { return coarse_; }
  std::uint64_t work() const { return work_; }

 private:
  Index& fd(Index k) { return forward_[static_cast<std::size_t>(k + offset_)]; }
  Index& bd(Index k) { return backward_[static_cast<std::size_t>(k + offset_)]; }

  void mark(Index xoff, Index xlim, Index yoff, Index ylim) {
    std::fill(removed_.begin() + xoff, removed_.begin() + xlim, 1);
    std::fill(inserted_.begin() + yoff, inserted_.begin() + ylim, 1);
  }

  // Recursion depth is logarithmic in the edit distance: each split halves
  // the distance left on either side.
  void compare(Index xoff, Index xlim, Index yoff, Index ylim) {
    while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) {
      ++xoff;
      ++yoff;
    }
    while (xoff < xlim && yoff < ylim && a_[xlim - 1] == b_[ylim - 1]) {
      --xlim;
      --ylim;
    }
    if (xoff == xlim || yoff == ylim) {
      mark(xoff, xlim, yoff, ylim);
      return;
    }
    const std::optional<Point> mid = midpoint(xoff, xlim, yoff, ylim);
    // A split must leave two smaller boxes; anything else is given up as
    // one replacement, which is still a correct script.
    if (!mid || mid->x < xoff || mid->x > xlim || mid->y < yoff || mid->y > ylim ||
        (mid->x == xoff && mid->y == yoff) || (mid->x == xlim && mid->y == ylim)) {
      if (!mid) coarse_ = true;
      mark(xoff, xlim, yoff, ylim);
      return;
    }
    compare(xoff, mid->x, yoff, mid->y);
    compare(mid->x, xlim, mid->y, ylim);
  }

  // A point on a shortest path through the box, found by running the search
  // from both corners until the two frontiers meet. The box's first and last
  // lines differ (the caller trimmed them), so the distance is at least 2
  // and the meeting point lies strictly inside the path. Nothing when the
  // budget runs out first.
  std::optional<Point> midpoint(Index xoff, Index xlim, Index yoff, Index ylim) {
    const Index dmin = xoff - ylim;  // the diagonals the box spans
    const Index dmax = xlim - yoff;
    const Index fmid = xoff - yoff;  // where each search starts
    const Index bmid = xlim - ylim;
    Index fmin = fmid;
    Index fmax = fmid;
    Index bmin = bmid;
    Index bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (;;) {
      if (work_ >= budget_) return std::nullopt;

      // One more edit from the top-left corner on every reachable diagonal;
      // the frontier widens by one diagonal on each side until it meets the
      // box's edges, after which it alternates parity in place.
      if (fmin > dmin) {
        fd(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (Index k = fmax; k >= fmin; k -= 2) {
        ++work_;
        const Index lo = fd(k - 1);
        const Index hi = fd(k + 1);
        Index x = lo < hi ? hi : lo + 1;
        Index y = x - k;
        while (x < xlim && y < ylim && a_[x] == b_[y]) {
          ++x;
          ++y;
          ++work_;
        }
        fd(k) = x;
        if (odd && bmin <= k && k <= bmax && bd(k) <= x) return Point{x, y};
      }

      // And one more from the bottom-right corner.
      if (bmin > dmin) {
        bd(--bmin - 1) = std::numeric_limits<Index>::max();
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd(++bmax + 1) = std::numeric_limits<Index>::max();
      } else {
        --bmax;
      }
      for (Index k = bmax; k >= bmin; k -= 2) {
        ++work_;
        const Index lo = bd(k - 1);
        const Index hi = bd(k + 1);
        Index x = lo < hi ? lo : hi - 1;
        Index y = x - k;
        while (x > xoff && y > yoff && a_[x - 1] == b_[y - 1]) {
          --x;
          --y;
          ++work_;
        }
        bd(k) = x;
        if (!odd && fmin <= k && k <= fmax && x <= fd(k)) return Point{x, y};
      }
    }
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::uint64_t budget_;
  std::uint64_t work_ = 0;
  bool coarse_ = false;
  Index offset_ = 0;
  std::vector<Index> forward_;
  std::vector<Index> backward_;
  std::vector<char> removed_;
  std::vector<char> inserted_;
};

}  // namespace

LineDiff diff_lines(std::span<const std::string_view> old_lines,
                    std::span<const std::string_view> new_lines, std::uint64_t work_budget) {
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();

  // Number the distinct lines so that the search compares integers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(n + m);
  std::vector<std::uint32_t> old_ids(n);
  std::vector<std::uint32_t> new_ids(m);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (in old, in new)
  auto intern = [&](std::string_view line) {
    auto [it, added] = ids.try_emplace(line, static_cast<std::uint32_t>(counts.size()));
    if (added) counts.emplace_back(0, 0);
    return it->second;
  };
  for (std::size_t i = 0; i < n; ++i) {
    old_ids[i] = intern(old_lines[i]);
    ++counts[old_ids[i]].first;
  }
  for (std::size_t j = 0; j < m; ++j) {
    new_ids[j] = intern(new_lines[j]);
    ++counts[new_ids[j]].second;
  }

  // A line found on one side only can be in no common subsequence: it is
  // changed whatever the script. Searching without such lines gives the same
  // distance over far fewer lines, which is what keeps scattered edits cheap.
  std::vector<char> removed(n, 0);
  std::vector<char> inserted(m, 0);
  std::vector<std::uint32_t> a;
  std::vector<std::uint32_t> b;
  std::vector<std::size_t> a_at;
  std::vector<std::size_t> b_at;
  for (std::size_t i = 0; i < n; ++i) {
    if (counts[old_ids[i]].second == 0) {
      removed[i] = 1;
    } else {
      a.push_back(old_ids[i]);
      a_at.push_back(i);
    }
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (counts[new_ids[j]].first == 0) {
      inserted[j] = 1;
    } else {
      b.push_back(new_ids[j]);
      b_at.push_back(j);
    }
  }

  LineDiff result;
  {
    Search search(a, b, work_budget);
    search.run();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (search.removed()[i]) removed[a_at[i]] = 1;
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (search.inserted()[j]) inserted[b_at[j]] = 1;
    }
    result.coarse = search.coarse();
    result.work = search.work();
  }

  // Runs: unmarked lines pair up in order; between two pairs, the marked
  // lines of both sides make one change.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    const std::size_t i0 = i;
    const std::size_t j0 = j;
    if (i < n && j < m && !removed[i] && !inserted[j]) {
      while (i < n && j < m && !removed[i] && !inserted[j]) {
        ++i;
        ++j;
      }
      result.ops.push_back(Op{OpKind::equal, i0, i, j0, j});
      continue;
    }
    while (i < n && removed[i]) ++i;
    while (j < m && inserted[j]) ++j;
    if (i == i0 && j == j0) {
      // Unpaired unmarked lines cannot come out of the search; should they
      // ever, the rest is one replacement rather than an endless loop.
      i = n;
      j = m;
    }
    OpKind kind = OpKind::replace;
    if (i == i0) {
      kind = OpKind::insert;
    } else if (j == j0) {
      kind = OpKind::remove;
    }
    result.ops.push_back(Op{kind, i0, i, j0, j});
  }
  return result;
}

}  // namespace vireton::tools::diff
