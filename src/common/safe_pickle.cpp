#include "common/safe_pickle.hpp"

#include <cstring>
#include <string>

#include "common/errors.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "core/wire/pickle_scan.hpp"

namespace zx::safe_pickle {

namespace {

[[noreturn]] void refuse(const std::string& what) {
  errors::raise(py::module_::import("pickle").attr("UnpicklingError"), "应答数据含有不允许的类型: " + what);
}

[[noreturn]] void refuse_dtype(const std::string& what) {
  errors::raise(py::module_::import("pickle").attr("UnpicklingError"),
                "应答数据含有不允许的数据类型: " + what);
}

[[noreturn]] void refuse_content(const std::string& what) {
  errors::raise(py::module_::import("pickle").attr("UnpicklingError"), "应答数据含有不允许的内容: " + what);
}

std::string text_of(py::handle o) { return pyvalue::repr(o); }

// numpy's core module under either of its names (numpy 2 renamed it).
py::object numpy_core(const char* leaf) {
  try {
    return py::module_::import((std::string("numpy._core.") + leaf).c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return py::module_::import((std::string("numpy.core.") + leaf).c_str());
}

struct numpy_refs {
  py::object dtype, ndarray, reconstruct, scalar, frombuffer;
};

const numpy_refs& np() {
  static const numpy_refs* refs = [] {
    py::module_ numpy = py::module_::import("numpy");
    py::object multiarray = numpy_core("multiarray");
    return new numpy_refs{numpy.attr("dtype"), numpy.attr("ndarray"), multiarray.attr("_reconstruct"),
                          multiarray.attr("scalar"), numpy_core("numeric").attr("_frombuffer")};
  }();
  return *refs;
}

// Exactly a plain data type of an admitted kind: what numpy rebuilds from
// its own type text, flags, item size and alignment included, with no
// fields, offsets or subarray.  numpy trusts these fields when it lays an
// array over bytes, so nothing else may come from outside.
void check_plain(py::handle d) {
  if (!py::isinstance(d, np().dtype)) refuse_dtype(text_of(d));
  if (!d.attr("fields").is_none() || !d.attr("names").is_none() || !d.attr("subdtype").is_none())
    refuse_dtype("结构化或子数组类型");
  const std::string kind = py::str(d.attr("kind"));
  if (kind.size() != 1 || !std::strchr("biufcMOSU", kind[0])) refuse_dtype(text_of(d));
  py::object plain;
  try {
    plain = np().dtype(d.attr("str"));
  } catch (py::error_already_set&) {
    refuse_dtype(text_of(d) + " (状态与其类型不符)");
  }
  if (!d.attr("__reduce__")().equal(plain.attr("__reduce__")()))
    refuse_dtype(text_of(d) + " (状态与其类型不符)");
}

// numpy.dtype(type_text, align, copy) as pickles write it.  Always a fresh
// copy: a BUILD on numpy's own shared instance would change float64 for the
// whole process.
py::object checked_dtype(py::args args) {
  const std::size_t n = py::len(args);
  if (n < 1 || n > 3 || !PyUnicode_Check(args[0].ptr())) refuse_dtype("numpy.dtype 的参数");
  for (std::size_t i = 1; i < n; ++i)
    if (!PyBool_Check(args[i].ptr())) refuse_dtype("numpy.dtype 的参数");
  py::object d =
      np().dtype(args[0], n > 1 ? py::object(args[1]) : py::object(py::bool_(false)), py::bool_(true));
  check_plain(d);
  return d;
}

py::object as_dtype(py::handle spec) {
  if (py::isinstance(spec, np().dtype)) return py::reinterpret_borrow<py::object>(spec);
  if (!PyBytes_Check(spec.ptr()) && !PyUnicode_Check(spec.ptr())) refuse_dtype(text_of(spec));
  return np().dtype(spec);
}

// _reconstruct(ndarray, shape, type): the empty array a pickled array starts
// from; only numpy's own class.
py::object checked_reconstruct(py::args args) {
  if (py::len(args) != 3 || args[0].ptr() != np().ndarray.ptr())
    refuse("numpy.core.multiarray._reconstruct 的参数");
  check_plain(as_dtype(args[2]));
  return np().reconstruct(*args);
}

// scalar(dtype, bytes)
py::object checked_scalar(py::args args) {
  if (py::len(args) < 1) refuse("numpy.core.multiarray.scalar 的参数");
  check_plain(args[0]);
  return np().scalar(*args);
}

// _frombuffer(buffer, dtype, shape, order)
py::object checked_frombuffer(py::args args) {
  if (py::len(args) < 2) refuse("numpy.core.numeric._frombuffer 的参数");
  check_plain(args[1]);
  return np().frombuffer(*args);
}

// ---- indexes ------------------------------------------------------------------

// The index classes of the allow-list that this pandas has.
py::list index_classes() {
  static py::handle list = [] {
    py::list out;
    const char* const found[][2] = {{"pandas.core.indexes.base", "Index"},
                                    {"pandas.core.indexes.range", "RangeIndex"},
                                    {"pandas.core.indexes.numeric", "Int64Index"},
                                    {"pandas.core.indexes.numeric", "UInt64Index"},
                                    {"pandas.core.indexes.numeric", "Float64Index"},
                                    {"pandas.core.indexes.multi", "MultiIndex"},
                                    {"pandas.core.indexes.datetimes", "DatetimeIndex"}};
    for (const auto& f : found) {
      try {
        out.append(py::module_::import(f[0]).attr(f[1]));
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
      }
    }
    return out.release();
  }();
  return py::reinterpret_borrow<py::list>(list);
}

bool admitted_index_class(py::handle cls) {
  for (py::handle c : index_classes())
    if (c.is(cls)) return true;
  return false;
}

// _new_Index(cls, d) and _new_DatetimeIndex(cls, d) build whatever index the
// data type in d names (categorical, nullable, period, zone-aware, ...): only
// the plain kinds of the allow-list may come out.
py::object checked_new_index(py::object real, const char* name, py::args args) {
  if (py::len(args) != 2 || !admitted_index_class(args[0]) || !PyDict_Check(args[1].ptr()))
    refuse(std::string("pandas 的 ") + name + " 的参数");
  py::dict d = py::reinterpret_borrow<py::dict>(args[1]);
  if (d.contains("dtype") && !d["dtype"].is_none()) check_plain(d["dtype"]);
  if (d.contains("tz") && !d["tz"].is_none()) refuse("带时区的索引");
  if (d.contains("freq") && !d["freq"].is_none()) refuse("带频率的索引");
  py::object index = real(*args);
  py::handle cls = py::type::of(index);
  if (!admitted_index_class(cls)) refuse(text_of(cls));
  if (!index.attr("__class__").is(py::module_::import("pandas").attr("MultiIndex"))) {
    check_plain(index.attr("dtype"));
    if (!py::getattr(index, "freq", py::none()).is_none()) refuse("带频率的索引");
  }
  return index;
}

py::object pandas_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

// ---- the byte-string helpers of old protocols ---------------------------------

// Old protocols write b"..." as _codecs.encode("...", "latin1"): admit that
// call and nothing else _codecs.encode can do.
py::object latin1_bytes(py::object text, py::object encoding) {
  if (!py::isinstance<py::str>(text) || !py::isinstance<py::str>(encoding)) refuse("_codecs.encode");
  const auto enc = pyvalue::try_utf8(encoding);
  if (!enc || (*enc != "latin1" && *enc != "latin-1"))
    refuse("_codecs.encode(..., " + pyvalue::escaped(encoding) + ")");
  return text.attr("encode")("latin1");
}

// ... and b"" as bytes().
py::object empty_bytes(py::args args, py::kwargs kwargs) {
  if (py::len(args) || py::len(kwargs)) refuse("bytes(...)");
  return py::bytes("");
}

// The checked stand-in for an admitted name, or an empty object where the
// name is taken as it is.
py::object stand_in(std::string_view module, std::string_view name) {
  if (module == "_codecs" && name == "encode") return py::cpp_function(&latin1_bytes);
  if (module == "builtins" && name == "bytes") return py::cpp_function(&empty_bytes);
  if (module == "numpy" && name == "dtype") return py::cpp_function(&checked_dtype);
  if (module == "numpy.core.multiarray" && name == "_reconstruct")
    return py::cpp_function(&checked_reconstruct);
  if (module == "numpy.core.multiarray" && name == "scalar") return py::cpp_function(&checked_scalar);
  if (module == "numpy.core.numeric" && name == "_frombuffer") return py::cpp_function(&checked_frombuffer);
  if (module == "pandas.core.indexes.base" && name == "_new_Index") {
    py::object real = pandas_attr("pandas.core.indexes.base", "_new_Index");
    return py::cpp_function([real](py::args a) { return checked_new_index(real, "_new_Index", a); });
  }
  if (module == "pandas.core.indexes.datetimes" && name == "_new_DatetimeIndex") {
    py::object real = pandas_attr("pandas.core.indexes.datetimes", "_new_DatetimeIndex");
    return py::cpp_function([real](py::args a) { return checked_new_index(real, "_new_DatetimeIndex", a); });
  }
  return py::object();
}

// ---- the dry run ------------------------------------------------------------------

// A walked value as the Python object the unpickler will make of it, where
// it is plain data; an empty object otherwise.
py::object value_of(const wire::pickle_scan& scan, std::uint32_t node) {
  using kind = wire::scanned_value::kind;
  const wire::scanned_value& v = scan.nodes[node];
  switch (v.k) {
    case kind::none:
      return py::none();
    case kind::boolean:
      return py::bool_(v.number != 0);
    case kind::integer:
      return py::int_(v.number);
    case kind::floating:
      return py::float_(v.real);
    case kind::text: {
      PyObject* s =
          PyUnicode_DecodeUTF8(v.text.data(), static_cast<Py_ssize_t>(v.text.size()), "surrogatepass");
      if (!s) {
        PyErr_Clear();
        return py::object();
      }
      return py::reinterpret_steal<py::object>(s);
    }
    case kind::bytes:
      return py::bytes(v.text.data(), v.text.size());
    case kind::tuple: {
      const auto items = scan.items_of(v);
      py::tuple t(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = value_of(scan, items[i]);
        if (!item) return py::object();
        t[i] = item;
      }
      return t;
    }
    case kind::dict:
      if (v.filled) return py::object();
      return py::dict();
    default:
      return py::object();
  }
}

// Every data type the stream would build, built here first, apart from
// anything the stream makes, and checked with the state it would get.
void check_stream(py::handle data) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  py::object owned;
  if (PyBytes_Check(data.ptr())) {
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
  } else {
    owned = py::bytes(py::reinterpret_borrow<py::object>(data));
    if (PyBytes_AsStringAndSize(owned.ptr(), &bytes, &size) < 0) throw py::error_already_set();
  }
  const wire::pickle_scan scan = wire::scan_pickle(std::string_view(bytes, static_cast<std::size_t>(size)));
  if (!scan.error.empty()) refuse_content(scan.error);
  for (const wire::dtype_build& b : scan.dtypes) {
    py::object args = value_of(scan, b.args);
    if (!args || !PyTuple_Check(args.ptr())) refuse_dtype("numpy.dtype 的参数");
    py::object d = checked_dtype(py::reinterpret_borrow<py::args>(args));
    if (!b.built) continue;
    py::object state = value_of(scan, b.state);
    if (!state || !PyTuple_Check(state.ptr())) refuse_dtype("numpy.dtype 的状态");
    try {
      d.attr("__setstate__")(state);
    } catch (py::error_already_set&) {
      refuse_dtype("numpy.dtype 的状态");
    }
    check_plain(d);
  }
}

}  // namespace

py::object make_unpickler(const char* name, const char* module, wire::pickle_scope scope) {
  py::object base = py::module_::import("pickle").attr("Unpickler");
  pyclass::class_builder b(name, module, py::make_tuple(base));
  b.def(
      "find_class",
      [scope, base](py::object self, py::object mod, py::object attr) -> py::object {
        // Names that are no text, or hold what UTF-8 cannot, are on no list.
        const auto m = PyUnicode_Check(mod.ptr()) ? pyvalue::try_utf8(mod) : std::nullopt;
        const auto n = PyUnicode_Check(attr.ptr()) ? pyvalue::try_utf8(attr) : std::nullopt;
        if (!m || !n || !wire::pickle_admits(scope, *m, *n))
          refuse(pyvalue::escaped(py::str(mod)) + "." + pyvalue::escaped(py::str(attr)));
        if (py::object checked = stand_in(wire::canonical_module(*m), *n)) return checked;
        return base.attr("find_class")(self, mod, attr);
      },
      py::arg("self"), py::arg("module"), py::arg("name"));
  return b.build();
}

py::object loads(py::handle unpickler, py::handle data, wire::pickle_scope scope) {
  if (scope == wire::pickle_scope::frame) check_stream(data);
  py::object stream = py::module_::import("io").attr("BytesIO")(data);
  return unpickler(stream).attr("load")();
}

}  // namespace zx::safe_pickle
