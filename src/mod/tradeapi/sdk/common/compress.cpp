// Compression codecs of the gateway links, chosen by CompressType: the plain
// codec always; snappy, gzip and LZ4 frames each only when its library
// imports at load (silently absent otherwise).  Operations are static and
// work on one whole payload per call.  No payload inflates past
// codec::kMaxUncompressed: gzip and LZ4 inflate here (src/core) under that
// bound, and a snappy block stating more is refused before snappy runs;
// each refusal is the library's own error for broken data.
#include <pybind11/pybind11.h>

#include <string>
#include <tuple>

#include "common/cpython_layout.hpp"
#include "common/bytes_view.hpp"
#include "common/docs.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/table_lookup.hpp"
#include "core/codec/gzip_reader.hpp"
#include "core/codec/lz4_reader.hpp"
#include "core/codec/snappy_length.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

constexpr const char* kModule = "zantrix.mod.tradeapi.sdk.common.compress";
constexpr const char* kDoc = "Abstract base class for data compress.";
constexpr const char* kSnappyDoc =
    "Abstract base class for snappy compress.\n"
    "install the snappy library first: apt-get install python3-snappy\n"
    "(elsewhere: pip install python-snappy)";
constexpr const char* kLz4Doc =
    "Abstract base class for data compress.\n"
    "install the LZ4 library first: apt-get install python3-lz4 (elsewhere: pip install lz4)";

PyObject* s_encode;
PyObject* s_decode;
PyObject* s_compress;
PyObject* s_uncompress;
PyObject* s_snappy;
PyObject* s_gzip;
PyObject* s_lz4_frame;
PyObject* s_BadGzipFile;
PyObject* s_UncompressError;
PyObject* g_level9;
PyObject* g_zlib_error;

// text.encode(encoding), strict; anything else returned as itself.  New reference.
PyObject* encode_text(PyObject* data, PyObject* encoding) {
  if (!PyUnicode_Check(data)) return Py_NewRef(data);
  if (PyUnicode_Check(encoding)) {
    const char* enc = PyUnicode_AsUTF8(encoding);
    return enc ? PyUnicode_AsEncodedString(data, enc, "strict") : nullptr;
  }
  PyObject* args[] = {data, encoding};  // str.encode's own error for a non-text encoding
  return PyObject_VectorcallMethod(s_encode, args, 2, nullptr);
}

// data.decode(decoding) when decoding tests true, else data.  Steals data.
PyObject* decode_if_asked(PyObject* data, PyObject* decoding) {
  if (!data || !decoding) return data;
  const int truth = PyObject_IsTrue(decoding);
  if (truth <= 0) {
    if (truth < 0) Py_CLEAR(data);
    return data;
  }
  PyObject* out;
  if (PyBytes_CheckExact(data) && PyUnicode_Check(decoding)) {
    const char* enc = PyUnicode_AsUTF8(decoding);
    out = enc ? PyUnicode_Decode(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), enc, "strict") : nullptr;
  } else {
    PyObject* args[] = {data, decoding};  // what data.decode(...) does (or its AttributeError)
    out = PyObject_VectorcallMethod(s_decode, args, 2, nullptr);
  }
  Py_DECREF(data);
  return out;
}

// A library function written in Python around a C one that it calls
// unchanged for the arguments given here (snappy's compress and uncompress
// for bytes): while the library still holds that very wrapper, the C
// function is called in its place, which saves a Python frame per payload.
struct shortcut {
  PyObject* wrapper = nullptr;
  PyObject* inner = nullptr;
};
shortcut g_snappy_compress, g_snappy_uncompress;

// library.<fn>(arg[, extra]) through the module global that holds the library.
// A library module's function is read from its __dict__ directly, as
// Python's own specialised module-attribute load does; anything else put
// in the library's place is asked the ordinary way.
PyObject* call_lib(PyObject* global, PyObject* fn, PyObject* arg, PyObject* extra = nullptr,
                   const shortcut* via = nullptr) {
  PyObject* lib = modattr::global(global);
  if (!lib) return nullptr;
  PyObject* args[] = {nullptr, arg, extra};
  const std::size_t n = (extra ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* f = nullptr;
  if (PyModule_CheckExact(lib)) {
    f = PyDict_GetItemWithError(PyModule_GetDict(lib), fn);
    if (!f && PyErr_Occurred()) return nullptr;
    Py_XINCREF(f);
  }
  if (!f) f = PyObject_GetAttr(lib, fn);
  if (!f) return nullptr;
  if (via && via->inner && f == via->wrapper) Py_SETREF(f, Py_NewRef(via->inner));
  PyObject* out = PyObject_Vectorcall(f, args + 1, n, nullptr);
  Py_DECREF(f);
  return out;
}

// Bodies: a[0] is data, a[1] the encoding argument (its default filled in).

PyObject* none_compress(PyObject* const* a) { return encode_text(a[0], a[1]); }

PyObject* none_uncompress(PyObject* const* a) { return decode_if_asked(Py_NewRef(a[0]), a[1]); }

// Snappy passes false data (none, empty) through and always works on
// UTF-8; its second argument is never used.
PyObject* snappy_compress(PyObject* const* a) {
  const int truth = PyObject_IsTrue(a[0]);
  if (truth <= 0) return truth < 0 ? nullptr : Py_NewRef(a[0]);
  PyObject* raw = PyUnicode_Check(a[0]) ? PyUnicode_AsUTF8String(a[0]) : Py_NewRef(a[0]);
  if (!raw) return nullptr;
  PyObject* out = call_lib(s_snappy, s_compress, raw, nullptr, &g_snappy_compress);  // raw is never text
  Py_DECREF(raw);
  return out;
}

// A block stating more than the bound is refused with snappy's own error for
// broken input before snappy takes memory for it; anything that is not
// bytes-like goes to snappy for its own error.
bool snappy_within_bound(PyObject* data) {
  bytes_view::view v;
  if (!v.open(data)) {
    PyErr_Clear();
    return true;
  }
  const auto n = codec::snappy_stated_length(v.data(), v.size());
  if (!n || *n <= codec::kMaxUncompressed) return true;
  PyObject* lib = modattr::global(s_snappy);
  if (PyObject* kind = lib ? PyObject_GetAttr(lib, s_UncompressError) : nullptr) {
    PyErr_SetString(kind, "Error while decompressing: invalid input");
    Py_DECREF(kind);
  }
  return false;
}

PyObject* snappy_uncompress(PyObject* const* a) {
  const int truth = PyObject_IsTrue(a[0]);
  if (truth <= 0) return truth < 0 ? nullptr : Py_NewRef(a[0]);
  if (!snappy_within_bound(a[0])) return nullptr;
  // The wrapper refuses text itself: only bytes-like data may skip it.
  return call_lib(s_snappy, s_uncompress, a[0], nullptr, PyUnicode_Check(a[0]) ? nullptr : &g_snappy_uncompress);
}

PyObject* gzip_compress(PyObject* const* a) {
  PyObject* raw = encode_text(a[0], a[1]);
  if (!raw) return nullptr;
  PyObject* out = call_lib(s_gzip, s_compress, raw, g_level9);
  Py_DECREF(raw);
  return out;
}

// A bytes object grown in place as a reader asks.  Large payloads inflate
// without the GIL, as the libraries' own calls do; it is taken back only to
// grow the object.
class bytes_buffer final : public codec::out_buffer {
 public:
  explicit bytes_buffer(std::size_t input) : nogil_(input >= (std::size_t{256} << 10)) {
    if (nogil_) ts_ = PyEval_SaveThread();
  }
  ~bytes_buffer() {
    end_nogil();
    Py_XDECREF(obj_);
  }
  std::uint8_t* reserve(std::size_t n) override {
    if (ts_) PyEval_RestoreThread(ts_);
    if (!obj_ || PyBytes_GET_SIZE(obj_) == 0 || n == 0) {
      Py_XDECREF(obj_);  // nothing written yet worth keeping
      obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    } else if (zx::cpython::resize_bytes(&obj_, static_cast<Py_ssize_t>(n)) < 0) {
      obj_ = nullptr;
    }
    if (ts_) ts_ = PyEval_SaveThread();
    return obj_ ? reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(obj_)) : nullptr;
  }
  void end_nogil() {
    if (ts_) PyEval_RestoreThread(ts_);
    ts_ = nullptr;
  }
  PyObject* take() {
    end_nogil();
    PyObject* o = obj_;
    obj_ = nullptr;
    return o;
  }

 private:
  bool nogil_;
  PyThreadState* ts_ = nullptr;
  PyObject* obj_ = nullptr;
};

void no_memory() {
  if (!PyErr_Occurred()) PyErr_NoMemory();
}

// gzip's own error kinds and texts, so a caller's handling of broken data
// from gzip.decompress holds here too; a payload past the bound is broken
// data to zlib.
PyObject* gzip_error(const codec::gzip_result& r) {
  using codec::gzip_status;
  if (r.status == gzip_status::no_memory) return no_memory(), nullptr;
  if (r.status == gzip_status::truncated) {
    PyErr_SetString(PyExc_EOFError, "Compressed file ended before the end-of-stream marker was reached");
    return nullptr;
  }
  if (r.status == gzip_status::zlib_error || r.status == gzip_status::too_large) {
    // zlib's codes and Python's texts for those that zlib leaves without one
    constexpr int kStreamError = -2, kDataError = -3, kBufError = -5;
    const int code = r.status == gzip_status::too_large ? kDataError : r.zlib_code;
    const char* msg = r.status == gzip_status::too_large ? nullptr : r.zlib_msg;
    if (!msg && code == kBufError) msg = "incomplete or truncated stream";
    if (!msg && code == kStreamError) msg = "inconsistent stream state";
    if (!msg && code == kDataError) msg = "invalid input data";
    if (msg)
      PyErr_Format(g_zlib_error, "Error %d while decompressing data: %.200s", code, msg);
    else
      PyErr_Format(g_zlib_error, "Error %d while decompressing data", code);
    return nullptr;
  }
  PyObject* gz = modattr::global(s_gzip);
  PyObject* kind = gz ? PyObject_GetAttr(gz, s_BadGzipFile) : nullptr;
  if (!kind) return nullptr;
  if (r.status == gzip_status::not_gzip) {
    if (PyObject* magic = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.magic),
                                                    static_cast<Py_ssize_t>(r.magic_len))) {
      if (PyObject* text = PyUnicode_FromFormat("Not a gzipped file (%R)", magic)) {
        PyErr_SetObject(kind, text);
        Py_DECREF(text);
      }
      Py_DECREF(magic);
    }
  } else {
    PyErr_SetString(kind, r.status == gzip_status::unknown_method ? "Unknown compression method"
                          : r.status == gzip_status::crc_mismatch ? "CRC check failed"
                                                                  : "Incorrect length of data produced");
  }
  Py_DECREF(kind);
  return nullptr;
}

PyObject* gzip_read(PyObject* data) {
  if (data == Py_None) return PyBytes_FromStringAndSize(nullptr, 0);  // gzip reads None as no input
  bytes_view::view v;
  if (!v.open(data)) return nullptr;
  bytes_buffer out(v.size());
  const codec::gzip_result r = codec::gzip_read(v.data(), v.size(), codec::kMaxUncompressed, out);
  out.end_nogil();
  return r.status == codec::gzip_status::ok ? out.take() : gzip_error(r);
}

PyObject* gzip_uncompress(PyObject* const* a) { return decode_if_asked(gzip_read(a[0]), a[1]); }

PyObject* lz4_compress(PyObject* const* a) {
  PyObject* raw = encode_text(a[0], a[1]);
  if (!raw) return nullptr;
  PyObject* out = call_lib(s_lz4_frame, s_compress, raw);
  Py_DECREF(raw);
  return out;
}

PyObject* lz4_read(PyObject* data) {
  bytes_view::view v;
  if (!v.open(data)) return nullptr;
  bytes_buffer out(v.size());
  const codec::lz4_result r = codec::lz4_frame_read(v.data(), v.size(), codec::kMaxUncompressed, out);
  out.end_nogil();
  if (r.status == codec::lz4_status::ok) return out.take();
  if (r.status == codec::lz4_status::no_memory) return no_memory(), nullptr;
  PyErr_SetString(PyExc_RuntimeError, codec::lz4_error_text(r).c_str());  // python-lz4's kind and text
  return nullptr;
}

PyObject* lz4_uncompress(PyObject* const* a) { return decode_if_asked(lz4_read(a[0]), a[1]); }

// A codec class: compress(data, encoding="utf-8") and uncompress(data, <arg>=<default>).
template <class C, class U>
py::object codec_class(const char* name, const char* doc, py::tuple bases, C compress, U uncompress,
                       const char* uncompress_arg, py::object uncompress_default) {
  pyclass::class_builder b(name, kModule, std::move(bases));
  b.doc(doc);
  b.staticmethod("compress", {"data", fastarg::opt("encoding", py::str("utf-8"))}, compress);
  b.staticmethod("uncompress", {"data", fastarg::opt(uncompress_arg, std::move(uncompress_default))},
                 uncompress);
  return b.build();
}

#define ZX_BODY(fn) [](PyObject* const* a) { return fn(a); }

// snappy.compress / snappy.uncompress and the C functions they wrap (the
// library's own module keeps them as _compress / _uncompress); none where
// this snappy is built otherwise.
void find_snappy_shortcuts(py::module_& m) {
  py::object lib = m.attr("snappy");
  py::object inner_mod;
  try {
    inner_mod = py::module_::import("snappy.snappy");
  } catch (py::error_already_set&) {
    return;
  }
  for (auto [sc, outer, inner] : {std::tuple{&g_snappy_compress, "compress", "_compress"},
                                  {&g_snappy_uncompress, "uncompress", "_uncompress"}}) {
    if (!py::hasattr(lib, outer) || !py::hasattr(inner_mod, inner)) continue;
    py::object w = lib.attr(outer), c = inner_mod.attr(inner);
    if (!PyFunction_Check(w.ptr()) || !PyCFunction_Check(c.ptr())) continue;
    sc->wrapper = w.release().ptr();
    sc->inner = c.release().ptr();
  }
}

// Imports a codec's library; false (and nothing set) when it cannot be loaded.
bool try_import(py::module_& m, const char* module, const char* as) {
  try {
    m.attr(as) = py::module_::import(module);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return false;
  }
}

}  // namespace

ZX_MODULE(compress, m) {
  modattr::bind(m);
  for (auto [slot, text] : {std::pair{&s_encode, "encode"},
                            {&s_decode, "decode"},
                            {&s_compress, "compress"},
                            {&s_uncompress, "uncompress"},
                            {&s_snappy, "snappy"},
                            {&s_gzip, "gzip"},
                            {&s_lz4_frame, "lz4_frame"},
                            {&s_BadGzipFile, "BadGzipFile"},
                            {&s_UncompressError, "UncompressError"}})
    *slot = modattr::intern(text);
  g_level9 = PyLong_FromLong(9);
  g_zlib_error = py::object(py::module_::import("zlib").attr("error")).release().ptr();

  py::object CompressType = modattr::bring("zantrix.mod.tradeapi.sdk.common.enums", "CompressType");
  py::dict table;
  py::object none = codec_class("NoneCompress", kDoc, py::tuple(), ZX_BODY(none_compress),
                                ZX_BODY(none_uncompress), "decoding", py::none());
  m.attr("NoneCompress") = none;
  table[CompressType.attr("Normal")] = none;

  if (try_import(m, "snappy", "snappy")) {
    find_snappy_shortcuts(m);
    py::object c = codec_class("SnappyCompress", kSnappyDoc, py::make_tuple(none), ZX_BODY(snappy_compress),
                               ZX_BODY(snappy_uncompress), "encoding", py::str("utf-8"));
    m.attr("SnappyCompress") = c;
    table[CompressType.attr("Snappy")] = c;
  }
  if (try_import(m, "gzip", "gzip")) {
    py::object c = codec_class("GzipCompress", kDoc, py::tuple(), ZX_BODY(gzip_compress),
                               ZX_BODY(gzip_uncompress), "decoding", py::none());
    m.attr("GzipCompress") = c;
    table[CompressType.attr("Zip")] = c;
  }
  if (try_import(m, "lz4.frame", "lz4_frame")) {
    py::object c = codec_class("Lz4Compress", kLz4Doc, py::tuple(), ZX_BODY(lz4_compress),
                               ZX_BODY(lz4_uncompress), "decoding", py::none());
    m.attr("Lz4Compress") = c;
    table[CompressType.attr("LZ")] = c;
  }
  m.attr("support_compress") = table;

  m.attr("compress_facory") =
      table_lookup::make("compress_facory", "compress_type", "support_compress", kModule);

  // What each codec's two operations do, for help() (the classes keep their own texts).
  struct codec_texts {
    const char* cls;
    const char* compress;
    const char* uncompress;
  };
  const codec_texts texts[] = {
      {"NoneCompress", "data unchanged; a text is encoded with `encoding` first.",
       "data unchanged, or decoded to text with `decoding` when one is given."},
      {"SnappyCompress", "data compressed in Snappy's raw format (a text as its UTF-8 bytes); empty data unchanged.",
       "data decompressed from Snappy's raw format, as bytes; empty data unchanged."},
      {"GzipCompress", "data compressed into gzip format at level 9; a text is encoded with `encoding` first.",
       "gzip data decompressed, decoded to text with `decoding` when one is given."},
      {"Lz4Compress", "data compressed into the LZ4 frame format; a text is encoded with `encoding` first.",
       "LZ4 frame data decompressed, decoded to text with `decoding` when one is given."},
  };
  for (const codec_texts& t : texts)
    if (py::hasattr(m, t.cls)) docs::apply(m.attr(t.cls), {{"compress", t.compress}, {"uncompress", t.uncompress}});
  docs::apply(m, {{"compress_facory", "The codec class that support_compress holds for compress_type."}});
  m.doc() =
      "Compression codecs of gateway payloads.\n\n"
      "support_compress maps each CompressType to its codec class (NoneCompress, SnappyCompress, GzipCompress,\n"
      "Lz4Compress, those whose library loads); compress_facory(compress_type) looks one up.";
}
