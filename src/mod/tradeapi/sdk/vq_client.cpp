// zantrix.mod.tradeapi.sdk.vq_client: LumoraClient, the process's link to the
// local desktop research client over one LumoraSession.
//
// Requests pass straight through the session.  Pushes: the session gets one
// push queue, at the first registration; a pump thread takes its packets and
// hands each to every registration's own queue, where that registration's
// dispatch thread calls its callback.  So every registration sees every push
// that arrives after it registered, and the trading API routes them by
// account.  Threads are Python daemon threads and hold the link only weakly:
// discarding the link closes its session and ends them.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/fields.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "core/net/service_address.hpp"

namespace py = pybind11;
using namespace zx;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "zantrix.mod.tradeapi.sdk.vq_client";
constexpr double kFirstPause = 0.01;
constexpr double kLongestPause = 2.0;

py::object g(const char* name) { return modattr::get(name); }

// The push side of one link, shared with its threads (which must not keep
// the link itself alive).
struct pushes {
  std::atomic<bool> closed{false};
  bool pump_started = false;
  bool pump_ended = false;
  py::object wake;    // threading.Event: set at close, cuts pauses short
  py::object guard;   // threading.RLock: one registration at a time
  py::object stop;    // marker that ends a waiting loop
  py::object source;  // the one queue given to the session
  py::list queues;    // one per registration
};

// The hub an object's "_pushes" holds: what a subclass or a caller put there
// instead is refused as a type error, as Python refuses a wrong kind.
pushes& hub_in(py::handle hub) {
  if (!py::isinstance<pushes>(hub))
    errors::raise(PyExc_TypeError,
                  std::string("_pushes 应为 _Pushes 类型, 收到的是 ") + Py_TYPE(hub.ptr())->tp_name);
  return hub.cast<pushes&>();
}

// self._pushes, read from the instance's own dict (AttributeError without).
py::object hub_object(py::handle self) {
  py::dict d = self.attr("__dict__");
  PyObject* hub = PyDict_GetItemWithError(d.ptr(), ZX_NAME("_pushes"));
  if (!hub) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_pushes'",
                   Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(hub);
}

pushes& hub_of(py::handle self) { return hub_in(hub_object(self)); }

using pyvalue::str_of;

// "Kind: text" of the caught error, as str objects: whatever the text holds
// goes to the logger as it is.
py::object describe(py::error_already_set& e, const char* head) {
  py::object value = e.value();
  py::object kind = str_of(py::type::of(value).attr("__name__"));
  py::object text;
  try {
    text = str_of(value);
  } catch (py::error_already_set&) {
    text = py::str("<无法显示>");
  }
  return pyvalue::concat(head, kind, ": ", text);
}

// Through the link's own logger; never the packet (it may hold a token).  A
// logger that fails is reported as unraisable: the loop must go on.
void log_error(py::handle link_ref, py::error_already_set& failure, const char* head) {
  try {
    py::object text = describe(failure, head);
    py::object link = link_ref();
    if (link.is_none()) return;
    link.attr("logger").attr("error")(text);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(kModule);
  }
}

bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

void put_on(py::handle queue, py::handle item) {
  fields::steal(PyObject_CallMethodOneArg(queue.ptr(), ZX_NAME("put"), item.ptr()));
}

// The registrations' queues as they are now (putting on a queue may let
// another thread register meanwhile).
py::list snapshot(pushes& hub) {
  PyObject* copy = PyList_GetSlice(hub.queues.ptr(), 0, PY_SSIZE_T_MAX);
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

void end_dispatchers(pushes& hub) {
  hub.pump_ended = true;
  for (py::handle q : snapshot(hub)) q.attr("put")(hub.stop);
}

// Takes the session's push packets and shares each out to every
// registration.  A failed receive is logged, then the loop pauses (10 ms,
// doubling up to 2 s, reset by a good packet, cut short by close()); it
// ends once the link is closed or gone or the session reports itself closed.
void pump(py::object link_ref, py::object hub_obj) {
  pushes& hub = hub_in(hub_obj);
  double pause = kFirstPause;
  while (!hub.closed.load()) {
    py::object session;
    {
      py::object link = link_ref();
      if (link.is_none()) break;
      session = py::getattr(link, "session", py::none());
    }
    if (session.is_none()) break;
    py::object packet;
    try {
      packet = session.attr("recv_packet")("queue"_a = hub.source);
    } catch (py::error_already_set& e) {
      if (hub.closed.load()) break;
      log_error(link_ref, e, "桌面客户端推送接收失败: ");
      bool dead = false;
      try {
        dead = truthy(py::getattr(session, "closed", py::bool_(false)));
      } catch (py::error_already_set& e2) {
        e2.discard_as_unraisable(kModule);
      }
      if (dead) break;
      try {
        g("_pause")(hub.wake, pause);
      } catch (py::error_already_set& e2) {
        e2.discard_as_unraisable(kModule);
      }
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (hub.closed.load()) break;
    pause = kFirstPause;
    py::tuple args;
    try {
      args = py::tuple(packet);
    } catch (py::error_already_set& e) {
      log_error(link_ref, e, "桌面客户端推送无法投递: ");
      continue;
    }
    // A registration made meanwhile starts with the next packet.
    for (py::handle q : snapshot(hub)) put_on(q, args);
  }
  end_dispatchers(hub);
}

py::object start_thread(py::object target, py::tuple args, const std::string& name) {
  py::object thread =
      g("threading").attr("Thread")("target"_a = target, "args"_a = args, "name"_a = name, "daemon"_a = true);
  thread.attr("start")();
  return thread;
}

// --- methods ----------------------------------------------------------------

void init(py::object self, py::object ip, py::object port) {
  bool ok = false;
  // A text UTF-8 cannot hold (a lone surrogate) names no address at all.
  if (PyUnicode_Check(ip.ptr()))
    if (auto text = pyvalue::try_utf8(ip)) ok = net::loopback_address(*text);
  // Requests carry account tokens as clear JSON: only this machine may see them.
  if (!ok)
    errors::raise(PyExc_ValueError,
                  "桌面客户端地址须为本机地址(127.0.0.0/8, ::1, localhost), 不可使用: " + pyvalue::repr(ip));
  self.attr("ip") = ip;
  self.attr("port") = port;
  self.attr("logger") = g("system_log");
  py::object hub = py::cast(new pushes(), py::return_value_policy::take_ownership);
  pushes& h = hub.cast<pushes&>();
  h.wake = g("threading").attr("Event")();
  h.guard = g("threading").attr("RLock")();
  h.stop = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0));
  self.attr("session") = self.attr("_make_session")();
  self.attr("__dict__")["_pushes"] = hub;
}

// _make_session(self, **kw): LumoraSession(self.ip, self.port, **kw), then
// its authentication.  The keywords pass on unchanged; wrong positional
// arguments get Python's own TypeError.
PyObject* make_session(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (n == 0) {
    PyErr_SetString(PyExc_TypeError,
                    "LumoraClient._make_session() missing 1 required positional argument: 'self'");
    return nullptr;
  }
  if (n > 1) {
    PyErr_Format(PyExc_TypeError,
                 "LumoraClient._make_session() takes 1 positional argument but %zd were given", n);
    return nullptr;
  }
  try {
    py::handle self = args[0];
    const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    py::object ip = self.attr("ip"), port = self.attr("port");
    std::vector<PyObject*> call{ip.ptr(), port.ptr()};
    call.insert(call.end(), args + 1, args + 1 + nk);
    py::object session =
        fields::steal(PyObject_Vectorcall(g("LumoraSession").ptr(), call.data(), 2, kwnames));
    session.attr("client_auth")();
    return session.release().ptr();
  } catch (...) {
    fastfn::translate_exception();
    return nullptr;
  }
}

// session.request_json(args=request), by vectorcall: no bound method made.
PyObject* call_rpc_json(PyObject* self, PyObject* request) {
  PyObject* session = PyObject_GetAttr(self, ZX_NAME("session"));
  if (!session) return nullptr;
  static PyObject* const args_kw = PyTuple_Pack(1, ZX_NAME("args"));
  PyObject* call_args[2] = {session, request};
  PyObject* reply = PyObject_VectorcallMethod(ZX_NAME("request_json"), call_args, 1, args_kw);
  Py_DECREF(session);
  return reply;
}

py::object get_callback(py::object self, py::object func, py::object queue) {
  py::object link_ref = g("weakref").attr("ref")(self);
  py::object hub_obj = hub_object(self);
  hub_in(hub_obj);
  py::cpp_function loop(
      [link_ref, hub_obj, func, queue]() {
        pushes& hub = hub_in(hub_obj);
        while (!hub.closed.load()) {
          py::object item = fields::steal(PyObject_CallMethodNoArgs(queue.ptr(), ZX_NAME("get")));
          if (hub.closed.load() || item.is(hub.stop)) break;
          try {
            fields::steal(PyObject_Call(func.ptr(), item.ptr(), nullptr));
          } catch (py::error_already_set& e) {
            log_error(link_ref, e, "推送回调出错: ");
          }
        }
      },
      py::name("dispatch"));
  return loop;
}

void remove_queue(pushes& hub, py::handle queue) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hub.queues.ptr()); ++i)
    if (PyList_GET_ITEM(hub.queues.ptr(), i) == queue.ptr()) {
      PySequence_DelItem(hub.queues.ptr(), i);
      return;
    }
}

void register_locked(py::object self, py::object fncpush, pushes& hub) {
  py::object queue = g("queue").attr("Queue")();
  if (!hub.pump_started) {
    py::object source = g("queue").attr("Queue")();
    py::dict route;
    route[g("PacketType").attr("Push")] = source;
    self.attr("session").attr("update_packet_queue")(route);  // a failure starts nothing
    hub.source = source;
  }
  hub.queues.append(queue);
  try {
    if (!hub.pump_started) {
      start_thread(py::cpp_function(pump), py::make_tuple(g("weakref").attr("ref")(self), hub_object(self)),
                   "lumora-push-pump");
      hub.pump_started = true;
    } else if (hub.pump_ended) {
      queue.attr("put")(hub.stop);
    }
    py::object loop = self.attr("_get_callback")(fncpush, queue);
    start_thread(loop, py::tuple(), "lumora-push-" + std::to_string(py::len(hub.queues)));
  } catch (...) {
    remove_queue(hub, queue);  // nobody would ever take its packets
    throw;
  }
}

// Registrations may come from any thread: one at a time, so the session is
// given its push queue once.
void register_callback(py::object self, py::object fncpush) {
  pushes& hub = hub_of(self);
  hub.guard.attr("acquire")();
  try {
    register_locked(self, fncpush, hub);
  } catch (...) {
    hub.guard.attr("release")();
    throw;
  }
  hub.guard.attr("release")();
}

void close_link(py::object self) {
  py::dict d = self.attr("__dict__");
  if (d.contains("_pushes")) {
    pushes& hub = hub_in(d["_pushes"]);
    if (hub.closed.exchange(true)) return;  // the session is closed once
    hub.wake.attr("set")();
    for (py::handle q : snapshot(hub)) q.attr("put")(hub.stop);
    if (hub.source) hub.source.attr("put")(hub.stop);
  }
  try {
    self.attr("session").attr("close")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
}

void discard(py::object self) {
  try {
    self.attr("close")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(self.attr("close"));
  }
}

}  // namespace

ZX_MODULE(vq_client, m) {
  modattr::bind(m);

  py::class_<pushes>(m, "_Pushes");
  modattr::bring("zantrix.mod.tradeapi.sdk.session_vq", "LumoraSession");
  modattr::bring("zantrix.mod.tradeapi.sdk.common.enums_vq", "PacketType");
  modattr::bring("zantrix.utils.logger", "system_log");
  m.attr("queue") = py::module_::import("queue");
  m.attr("threading") = py::module_::import("threading");
  m.attr("weakref") = py::module_::import("weakref");
  // The pause between failed receives; replaceable (tests shorten it).
  m.attr("_pause") = py::cpp_function([](py::object wake, py::object seconds) { wake.attr("wait")(seconds); },
                                      py::name("_pause"), py::arg("wake"), py::arg("seconds"));

  using fastarg::opt;
  pyclass::class_builder cls("LumoraClient", kModule);
  cls.method("__init__", {"self", opt("ip", py::str("127.0.0.1")), opt("port", py::int_(9999))},
             [](PyObject* const* a) {
               init(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]),
                    py::reinterpret_borrow<py::object>(a[2]));
             })
      .put("_make_session", namedfn::make_vector(make_session, "_make_session", kModule, py::none(),
                                                 namedfn::signature({{"self"}, {"kw", namedfn::var_keyword}}),
                                                 "LumoraClient._make_session"))
      .method("call_rpc_json", {"self", "args"}, [](PyObject* const* a) { return call_rpc_json(a[0], a[1]); })
      .method("register_callback", {"self", "fncpush"},
              [](PyObject* const* a) {
                register_callback(py::reinterpret_borrow<py::object>(a[0]),
                                  py::reinterpret_borrow<py::object>(a[1]));
              })
      .method("_get_callback", {"self", "func", "queue"},
              [](PyObject* const* a) {
                return get_callback(py::reinterpret_borrow<py::object>(a[0]),
                                    py::reinterpret_borrow<py::object>(a[1]),
                                    py::reinterpret_borrow<py::object>(a[2]));
              })
      .method("close", {"self"},
              [](PyObject* const* a) { close_link(py::reinterpret_borrow<py::object>(a[0])); })
      .method("__del__", {"self"},
              [](PyObject* const* a) { discard(py::reinterpret_borrow<py::object>(a[0])); });
  cls.doc("与本机桌面研究客户端的连接：同步 JSON 请求，以及按回调分发的委托推送。");
  cls.docs({{"__init__", "连接 ip:port（默认 127.0.0.1:9999）上的桌面客户端。"},
            {"call_rpc_json", "发送一个请求字典 args，返回客户端的应答字典。"},
            {"register_callback", "登记推送回调 fncpush：为它建一个推送队列和一个分发线程。"},
            {"close", "结束所有分发线程并关闭会话。"}});
  m.attr("LumoraClient") = cls.build();
  m.doc() = "桌面研究客户端的连接 LumoraClient：经本机套接字发送查询，接收委托推送。";
}
