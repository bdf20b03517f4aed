// GatewayClient: the stock-account client of the broker gateway.  It keeps
// the account id (before the base is set up, so the base sees it) and makes
// the base's session: connect to the local gateway, run the protocol's
// set-up steps in order, log in.  An error stops at its step.
#include <pybind11/pybind11.h>

#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// Adds the account id and the gateway log-in to an imported base client. Construction runs through
// init, which stores the id and then calls the base constructor; _make_session separately builds a
// GatewaySession, runs its three set-up calls, and logs in with the user id and the configured
// login text. It returns the session after the log-in succeeds, and otherwise null with the
// exception of the call that failed. Both rely on names and objects that module init stores in the
// globals below.
constexpr const char* kModule = "zantrix.mod.tradeapi.sdk.equity_client";
constexpr const char* kClass = "GatewayClient";
// The login text the gateway receives, from the settings file; the gateway
// has always been sent "zantrix", which stays the default.
constexpr const char* kLoginKey = "tradeapi.gateway_login";
constexpr const char* kLoginDefault = "zantrix";

PyObject* g_cls;  // our class, for super()
PyObject* s_account_id;
PyObject* s_init;
PyObject* s_GatewaySession;
PyObject* s_get_user_id;
PyObject* s_protocol_comfirm;
PyObject* s_protocol_auth;
PyObject* s_client_auth;
PyObject* s_client_login;
PyObject* s_confile;
PyObject* s_get;
PyObject* g_host;
PyObject* g_port;
PyObject* g_login_key;
PyObject* g_login_default;

// a[0] self, a[1] account_id.
PyObject* init(PyObject* const* a) {
  if (PyObject_SetAttr(a[0], s_account_id, a[1]) < 0) return nullptr;
  // Equivalent to super(GatewayClient, self). The class is fixed to g_cls because type(self) would
  // be the subclass when one is instantiated, and the lookup would then find this same __init__
  // again without end.
  PyObject* sup =
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), g_cls, a[0], nullptr);
  if (!sup) return nullptr;
  // The base constructor gets four None arguments; the count of 5 below includes sup and must
  // change with this array.
  PyObject* call[] = {sup, Py_None, Py_None, Py_None, Py_None};
  PyObject* r = PyObject_VectorcallMethod(s_init, call, 5, nullptr);
  Py_DECREF(sup);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// Calls a session method without arguments. The return value is dropped, so a step fails by
// raising, not by returning False; on false the exception is still set.
bool step(PyObject* session, PyObject* name) {
  PyObject* r = PyObject_VectorcallMethod(name, &session, 1, nullptr);
  Py_XDECREF(r);
  return r != nullptr;
}

// confile.get(key, "zantrix") of the settings module, imported now.
PyObject* login_text() {
  // Importing here rather than at module load means a broken settings module shows up as a failed
  // log-in, after the set-up steps have run. Later calls find the module already loaded but read
  // confile afresh.
  PyObject* setting = PyImport_ImportModule("zantrix.mod.kelpo.setting");
  if (!setting) return nullptr;
  PyObject* confile = PyObject_GetAttr(setting, s_confile);
  Py_DECREF(setting);
  if (!confile) return nullptr;
  PyObject* call[] = {confile, g_login_key, g_login_default};
  PyObject* text = PyObject_VectorcallMethod(s_get, call, 3, nullptr);
  Py_DECREF(confile);
  return text;
}

PyObject* make_session(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  // The one positional argument allowed is self, in args[0]; the check also fixes where the
  // keyword values start.
  if (n != 1) {
    PyErr_Format(PyExc_TypeError, "_make_session() takes 1 positional argument but %zd were given", n);
    return nullptr;
  }
  PyObject* cls = modattr::global(s_GatewaySession);
  if (!cls) return nullptr;
  // GatewaySession("127.0.0.1", 9999, **kw): the keywords pass on unchanged.
  const Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* small[2 + 8];
  // Up to 8 keywords fit the stack array; 9 would need 11 pointers and go to the heap. The entries
  // are borrowed, kept alive by the caller and the globals during the call.
  PyObject** call = nk <= 8 ? small : static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * (2 + nk)));
  if (!call) return PyErr_NoMemory();
  call[0] = g_host;
  call[1] = g_port;
  // Vectorcall places keyword values right after the positional ones. For _make_session(self,
  // timeout=5), args is self, 5 and call becomes host, port, 5, with kwnames reused as it is.
  for (Py_ssize_t i = 0; i < nk; ++i) call[2 + i] = args[1 + i];
  // The count covers host and port; keyword values are counted by kwnames.
  PyObject* session = PyObject_Vectorcall(cls, call, 2, kwnames);
  if (call != small) PyMem_Free(call);
  if (!session) return nullptr;
  // The order is the protocol's, and || stops at the first failure, leaving that step's exception
  // for the caller.
  if (!step(session, s_protocol_comfirm) || !step(session, s_protocol_auth) ||
      !step(session, s_client_auth)) {
    Py_DECREF(session);
    return nullptr;
  }
  PyObject* user_id = nullptr;
  if (PyObject* get_user_id = modattr::global(s_get_user_id)) user_id = PyObject_CallNoArgs(get_user_id);
  // Each stage runs if the one before gave a value, so a failure falls through to the shared
  // cleanup with its exception intact.
  PyObject* login = user_id ? login_text() : nullptr;
  PyObject* done = nullptr;
  if (login) {
    PyObject* la[] = {session, user_id, login};
    done = PyObject_VectorcallMethod(s_client_login, la, 3, nullptr);
  }
  Py_XDECREF(login);
  Py_XDECREF(user_id);
  if (!done) {
    Py_DECREF(session);
    return nullptr;
  }
  Py_DECREF(done);
  return session;
}

}  // namespace

ZX_MODULE(equity_client, m) {
  modattr::bind(m);
  for (auto [slot, text] : {std::pair{&s_account_id, "account_id"},
                            {&s_init, "__init__"},
                            {&s_GatewaySession, "GatewaySession"},
                            {&s_get_user_id, "get_user_id"},
                            {&s_protocol_comfirm, "protocol_comfirm"},
                            {&s_protocol_auth, "protocol_auth"},
                            {&s_client_auth, "client_auth"},
                            {&s_client_login, "client_login"},
                            {&s_confile, "confile"},
                            {&s_get, "get"},
                            {&g_host, "127.0.0.1"},
                            {&g_login_key, kLoginKey},
                            {&g_login_default, kLoginDefault}})
    *slot = modattr::intern(text);
  // Set apart from the loop above, which makes strings, because the port has to be a Python int.
  g_port = PyLong_FromLong(9999);

  py::object base = py::module_::import("zantrix.mod.tradeapi.sdk.client").attr("GatewayClient");
  // make_session looks up this name and get_user_id at call time, so both must match the interned
  // strings.
  modattr::bring("zantrix.mod.tradeapi.sdk.client", "GatewaySession");
  modattr::bring("zantrix.mod.kelpo.utils.paths", "get_user_id");

  pyclass::class_builder b(kClass, kModule, py::make_tuple(base));
  b.method("__init__", {"self", "account_id"}, [](PyObject* const* a) { return init(a); });
  b.put("_make_session", namedfn::make_vector(make_session, "_make_session", kModule, py::none(),
                                              namedfn::signature({{"self"}, {"kw", namedfn::var_keyword}}),
                                              std::string(kClass) + "._make_session"));
  b.doc("股票账户的网关客户端：保存账户号 account_id，会话连到本机 127.0.0.1:9999 并自动登录。");
  b.docs({{"__init__", "account_id 为股票账户号；保存后按基类的方式建立客户端。"}});
  py::object cls = b.build();
  // An extra reference for the global, which init needs for super() long after the local cls has
  // gone.
  g_cls = cls.inc_ref().ptr();
  m.attr(kClass) = cls;
  m.doc() = "股票账户的经纪网关客户端 GatewayClient。";
}
