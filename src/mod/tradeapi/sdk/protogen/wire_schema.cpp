// Gateway packet framing: one protobuf message in, one packet out (length
// of the type's full name plus one, the name, NUL, the serialised message),
// and the body back out of a packet.  The framing itself is in src/core.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "common/bytes_view.hpp"
#include "common/docs.hpp"
#include "common/fastfn.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "core/codec/packet.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// Wraps a protobuf message for the gateway and unwraps a received packet. encode gets the body and
// the type name from the message, sizes the header, and writes both into one bytes object; decode
// finds where the body starts and copies the rest, without parsing it or checking the type name.
constexpr const char* kModule = "zantrix.mod.tradeapi.sdk.protogen.wire_schema";

PyObject* s_SerializeToString;
PyObject* s_DESCRIPTOR;
PyObject* s_full_name;

PyObject* encode(PyObject* const* a) {
  // Serialise first: a message that cannot be serialised fails before anything else.
  PyObject* body = PyObject_VectorcallMethod(s_SerializeToString, a, 1, nullptr);
  // The body is owned from here on, so the later paths run down to the shared release at the end.
  if (!body) return nullptr;
  PyObject* out = nullptr;
  PyObject* name = nullptr;
  bytes_view::view bv;
  if (PyObject* descr = PyObject_GetAttr(a[0], s_DESCRIPTOR)) {
    name = PyObject_GetAttr(descr, s_full_name);
    Py_DECREF(descr);
  }
  Py_ssize_t name_len = 0;
  const char* name_utf8 = nullptr;
  if (name) {
    if (PyUnicode_Check(name))
      name_utf8 = PyUnicode_AsUTF8AndSize(name, &name_len);
    else
      PyErr_SetString(
          PyExc_TypeError,
          (std::string("消息类型的 full_name 应为 str 类型, 收到的是 ") + Py_TYPE(name)->tp_name).c_str());
  }
  if (name_utf8 && bv.open(body)) {
    // The length is in UTF-8 bytes, not characters. For a type named a.B it is 3, and the packet's
    // length field holds 4 to cover the NUL.
    const auto head = codec::packet_header_length(static_cast<std::size_t>(name_len));
    if (!head) {
      PyErr_SetString(PyExc_OverflowError, "消息类型名过长, 包头容纳不下");
    } else if ((out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*head + bv.size())))) {
      auto* p = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
      codec::write_packet_header(name_utf8, static_cast<std::size_t>(name_len), p);
      // An empty message has no body bytes, and its data pointer may be null, which memcpy must
      // not be given even for size 0.
      if (bv.size()) std::memcpy(p + *head, bv.data(), bv.size());
    }
  }
  Py_XDECREF(name);
  Py_DECREF(body);
  return out;
}

PyObject* decode(PyObject* const* a) {
  bytes_view::view v;
  if (!v.open(a[0])) return nullptr;
  // The offset must not exceed the packet size, since the subtraction below is unsigned. With 20
  // bytes and a body at 12, the last 8 are copied.
  const std::size_t at = codec::packet_body_offset(v.data(), v.size());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()) + at,
                                   static_cast<Py_ssize_t>(v.size() - at));
}

}  // namespace

ZX_PYMODULE(wire_schema, m) {
  modattr::bind(m);
  // encode uses these names on the message, so they must be set before it is called.
  s_SerializeToString = modattr::intern("SerializeToString");
  s_DESCRIPTOR = modattr::intern("DESCRIPTOR");
  s_full_name = modattr::intern("full_name");
  m.attr("encode") =
      fastfn::function({"encode", "", kModule}, {"s"}, [](PyObject* const* a) { return encode(a); });
  m.attr("decode") =
      fastfn::function({"decode", "", kModule}, {"s"}, [](PyObject* const* a) { return decode(a); });
  docs::apply(m, {{"encode", "把 protobuf 消息 s 封成一个网关报文（类型名长度、类型全名、NUL、消息体），返回 bytes。"},
                  {"decode", "一个网关报文 s 的消息体（去掉类型名部分），返回 bytes。"}});
  m.doc() = "网关报文的封包与拆包：encode 把 protobuf 消息连同其类型全名封成报文，decode 取出报文的消息体。";
}
