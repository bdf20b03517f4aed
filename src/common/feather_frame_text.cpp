#include "common/feather_frame_text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "common/errors.hpp"

namespace zx::feather_frame::detail {

namespace {

// Rows [0, n) in a few parts, each but the last a multiple of 8 rows (so that
// each owns whole bytes of a bitmap).  Each object is its own allocation: a
// pass over them waits on memory, and a few threads wait on more of it at
// once.
struct parts {
  std::int64_t rows, count, step;

  explicit parts(std::int64_t n) : rows(n) {
    constexpr std::int64_t rows_per_part = 1 << 17;
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    count = std::clamp<std::int64_t>(n / rows_per_part, 1, std::min<std::int64_t>(cores, 4));
    step = (n / count + 7) / 8 * 8;
  }
  std::int64_t begin(std::int64_t k) const { return k * step; }
  std::int64_t end(std::int64_t k) const { return k + 1 == count ? rows : (k + 1) * step; }

  // fn(part) for each part, on threads of their own but the first (or on
  // this one, when no thread can be had).
  template <typename F>
  void run(F&& fn) const {
    std::vector<std::thread> helpers;
    for (std::int64_t k = 1; k < count; ++k) {
      try {
        helpers.emplace_back(fn, k);
      } catch (const std::system_error&) {
        fn(k);
      }
    }
    fn(0);
    for (auto& t : helpers) t.join();
  }
};

struct ascii_part {
  std::int64_t size = 0, nulls = 0;
  bool any_text = false, plain = true;
};

// Rows [begin, end): their offsets counted from 0 at begin, the validity
// bytes they own.  Stops early, not plain, at any other value, when its size
// passes 32 bits, or once another part has set stop.
ascii_part scan_part(PyObject* const* items, std::int64_t begin, std::int64_t end, PyObject* na,
                     PyObject* nat, std::int32_t* offsets, std::uint8_t* valid,
                     const std::atomic<bool>& stop) {
  ascii_part r;
  std::uint8_t bits = 0;
  for (std::int64_t i = begin; i < end; ++i) {
    if (i + prefetch_ahead < end) __builtin_prefetch(items[i + prefetch_ahead]);
    PyObject* o = items[i];
    if (PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
      r.size += PyUnicode_GET_LENGTH(o);
      r.any_text = true;
      bits |= static_cast<std::uint8_t>(1u << (i & 7));
    } else if (o == Py_None || o == na || o == nat ||
               (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
      ++r.nulls;
    } else {
      r.plain = false;
      return r;
    }
    if (r.size > std::numeric_limits<std::int32_t>::max()) {
      r.plain = false;
      return r;
    }
    offsets[i + 1] = static_cast<std::int32_t>(r.size);
    if ((i & 7) == 7 || i + 1 == end) {
      valid[i >> 3] = bits;
      bits = 0;
      if ((i & 0xFFFF) == 0xFFFF && stop.load(std::memory_order_relaxed)) {
        r.plain = false;
        return r;
      }
    }
  }
  return r;
}

template <typename Offset>
void copy_rows(const value_copy& c) {
  const auto* offsets = reinterpret_cast<const Offset*>(c.offsets);
  for (std::int64_t i = 0; i < c.rows; ++i) {
    if (i + prefetch_ahead < c.rows) __builtin_prefetch(c.items[i + prefetch_ahead]);
    const std::int64_t at = offsets[i];
    const std::int64_t size = offsets[i + 1] - at;
    if (size == 0) continue;  // a null or an empty value
    PyObject* o = c.items[i];
    const char* p = nullptr;
    Py_ssize_t n = -1;
    if (c.text && PyUnicode_Check(o)) {
      p = utf8_of(o, n);
      if (!p) throw pybind11::error_already_set();
    } else if (!c.text && PyBytes_Check(o)) {
      p = PyBytes_AS_STRING(o);
      n = PyBytes_GET_SIZE(o);
    }
    if (n != size)
      errors::raise(PyExc_RuntimeError,
                    "column '" + c.column + "' changed while it was converted for a Feather file");
    std::memcpy(c.values + at, p, static_cast<std::size_t>(size));
  }
}

}  // namespace

std::optional<ascii_column> take_ascii(PyObject* const* items, std::int64_t n, PyObject* na, PyObject* nat,
                                       std::int32_t* offsets, std::uint8_t* valid,
                                       const std::function<std::uint8_t*(std::size_t)>& allocate) {
  const parts split(n);
  std::vector<ascii_part> got(static_cast<std::size_t>(split.count));
  std::atomic<bool> stop{false};
  offsets[0] = 0;
  split.run([&](std::int64_t k) {
    auto& r = got[static_cast<std::size_t>(k)];
    r = scan_part(items, split.begin(k), split.end(k), na, nat, offsets, valid, stop);
    if (!r.plain) stop = true;
  });
  ascii_column out;
  bool any_text = false;
  std::vector<std::int64_t> base;
  for (const ascii_part& r : got) {
    if (!r.plain || out.size + r.size > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    base.push_back(out.size);
    out.size += r.size;
    out.nulls += r.nulls;
    any_text |= r.any_text;
  }
  if (!any_text) return std::nullopt;
  out.values = allocate(static_cast<std::size_t>(out.size));
  // Each part's offsets were counted from its own start: moved to the
  // column's as its values are copied.  The objects are as the scan found
  // them: no Python code has run since.
  split.run([&](std::int64_t k) {
    const std::int64_t b = base[static_cast<std::size_t>(k)], end = split.end(k);
    std::int64_t at = 0;  // where row i starts, from the part's start
    for (std::int64_t i = split.begin(k); i < end; ++i) {
      if (i + prefetch_ahead < end) __builtin_prefetch(items[i + prefetch_ahead]);
      const std::int64_t next = offsets[i + 1];
      if (next > at)
        std::memcpy(out.values + b + at, PyUnicode_DATA(items[i]), static_cast<std::size_t>(next - at));
      offsets[i + 1] = static_cast<std::int32_t>(b + next);
      at = next;
    }
  });
  return out;
}

void copy_values(const value_copy& c) {
  if (c.wide)
    copy_rows<std::int64_t>(c);
  else
    copy_rows<std::int32_t>(c);
}

}  // namespace zx::feather_frame::detail
