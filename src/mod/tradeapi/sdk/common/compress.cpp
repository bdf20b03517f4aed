// Compression codecs of the gateway links, chosen by CompressType: the plain
// codec always; snappy, gzip and LZ4 frames each only when its library
// imports at load (silently absent otherwise).  Operations are static and
// work on one whole payload per call.
#include <pybind11/pybind11.h>

#include "common/docs.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/table_lookup.hpp"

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
PyObject* s_decompress;
PyObject* s_snappy;
PyObject* s_gzip;
PyObject* s_lz4_frame;
PyObject* g_level9;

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

// library.<fn>(arg[, extra]) through the module global that holds the library.
// A library module's function is read from its __dict__ directly, as
// Python's own specialised module-attribute load does; anything else put
// in the library's place is asked the ordinary way.
PyObject* call_lib(PyObject* global, PyObject* fn, PyObject* arg, PyObject* extra = nullptr) {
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
  PyObject* out = call_lib(s_snappy, s_compress, raw);
  Py_DECREF(raw);
  return out;
}

PyObject* snappy_uncompress(PyObject* const* a) {
  const int truth = PyObject_IsTrue(a[0]);
  if (truth <= 0) return truth < 0 ? nullptr : Py_NewRef(a[0]);
  return call_lib(s_snappy, s_uncompress, a[0]);
}

PyObject* gzip_compress(PyObject* const* a) {
  PyObject* raw = encode_text(a[0], a[1]);
  if (!raw) return nullptr;
  PyObject* out = call_lib(s_gzip, s_compress, raw, g_level9);
  Py_DECREF(raw);
  return out;
}

PyObject* gzip_uncompress(PyObject* const* a) {
  return decode_if_asked(call_lib(s_gzip, s_decompress, a[0]), a[1]);
}

PyObject* lz4_compress(PyObject* const* a) {
  PyObject* raw = encode_text(a[0], a[1]);
  if (!raw) return nullptr;
  PyObject* out = call_lib(s_lz4_frame, s_compress, raw);
  Py_DECREF(raw);
  return out;
}

PyObject* lz4_uncompress(PyObject* const* a) {
  return decode_if_asked(call_lib(s_lz4_frame, s_decompress, a[0]), a[1]);
}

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
                            {&s_decompress, "decompress"},
                            {&s_snappy, "snappy"},
                            {&s_gzip, "gzip"},
                            {&s_lz4_frame, "lz4_frame"}})
    *slot = modattr::intern(text);
  g_level9 = PyLong_FromLong(9);

  py::object CompressType = modattr::bring("zantrix.mod.tradeapi.sdk.common.enums", "CompressType");
  py::dict table;
  py::object none = codec_class("NoneCompress", kDoc, py::tuple(), ZX_BODY(none_compress),
                                ZX_BODY(none_uncompress), "decoding", py::none());
  m.attr("NoneCompress") = none;
  table[CompressType.attr("Normal")] = none;

  if (try_import(m, "snappy", "snappy")) {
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
