// zantrix.mod.kelpo.utils.callwire: the client of the platform's SDK service
// and `qz_api`, the one instance every remote call of the system goes through.
//
// A remote operation is an attribute named after an entry of
// `request_methods`; calling it with keyword arguments posts them pickled,
// with a bearer token that the refresh token of the user's login buys, and
// returns the decoded answer.  The libraries (requests, pickle, zlib,
// msgpack, the token memo) are the Python ones, kept as module attributes and
// looked up at each call as a Python module's globals are.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/fastfn.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"
#include "common/pyclass.hpp"
#include "common/pyvalue.hpp"
#include "common/safe_pickle.hpp"
#include "core/fs/atomic_file.hpp"
#include "core/net/service_address.hpp"

namespace py = pybind11;
using namespace zx;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "zantrix.mod.kelpo.utils.callwire";
constexpr const char* kDefaultBaseUrl = "https://sdk.zantrix.com/sdk/";

constexpr const char* kNotLoggedIn = "账号未登录, 请先登录!";
constexpr const char* kAuthFailed = "账号认证失败, 请重新登录!";
constexpr const char* kUnsupported = "该方法(%s)暂不支持.";
constexpr const char* kRedirected = "服务要求重定向(HTTP %d), 已拒绝.";
constexpr const char* kTokenUnwritable = "登录凭据(token)无法以 {} 编码写入 {}";
constexpr const char* kTokenUnreadable = "登录凭据文件 {} 无法以 {} 解码";
constexpr const char* kUnsafeAddress =
    "服务地址须使用https, 仅本机地址(127.0.0.0/8, localhost, [::1])可使用http, 请检查ZANTRIX_URL.";

constexpr int kTokenTtl = 7200;
constexpr int kSerializeProtocol = 4;

py::object g(const char* name) { return modattr::get(name); }

py::object arg(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

[[noreturn]] void api_error(py::object message) { errors::raise_instance(g("APIException")(message)); }

bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// ---- the operation table ------------------------------------------------

py::dict make_request_methods() {
  struct op {
    const char* name;
    int timeout;  // 0: the request's default applies
  };
  const op ops[] = {{"api_usage", 0},      {"instruments", 0},     {"trading_dates", 0},
                    {"side_hdf_vault", 0}, {"corvane_request", 0}, {"data_array", 0},
                    {"all_api", 30},       {"run_api", 30},        {"trade_api", 30},
                    {"upload_file", 30},   {"download_file", 30},  {"get_fundamentals", 60}};
  py::dict table;
  for (const op& o : ops) {
    py::dict entry;
    entry["_method"] = "POST";
    entry["_path"] = std::string("api/sdk_") + o.name;
    if (o.timeout) entry["_timeout"] = o.timeout;
    table[o.name] = entry;
  }
  return table;
}

// Fixed once, when the class is made: a set variable wins even when empty.
py::object initial_base_url() {
  py::object environ = g("os").attr("environ");
  if (environ.contains("ZANTRIX_URL")) return environ["ZANTRIX_URL"];
  return py::str(kDefaultBaseUrl);
}

// ---- files under the settings root ---------------------------------------

py::object settings_file(const char* leaf) {
  return g("os").attr("path").attr("join")(g("setting").attr("ROOT_PATH"), leaf);
}

// The token file's whole text.  Text that is not in the default encoding
// fails naming the file only: Python's UnicodeDecodeError would carry the
// bytes read, the token itself.
py::object read_token(py::object path) {
  py::object f = builtin("open")(path);
  py::object text;
  bool undecodable = false;
  try {
    text = f.attr("read")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) {
      f.attr("close")();
      throw;
    }
    undecodable = true;
  }
  py::object encoding = f.attr("encoding");
  f.attr("close")();
  if (undecodable) errors::raise_text(PyExc_UnicodeError, py::str(kTokenUnreadable).format(path, encoding));
  return text;
}

// Both files are replaced whole: the text goes into a new file beside the
// old one, flushed and renamed over it, so a process killed at any point
// leaves the old content or the new, never a cut one; the temporary such a
// kill leaves goes at the next write.  The text is written in the default
// text encoding, as open() writes it.  `secret`: the text is a credential,
// owner-only from its creation whatever the old file's mode and the umask,
// and a text that encoding cannot hold fails naming the file only (Python's
// UnicodeEncodeError would carry the text itself).
void write_whole(py::handle path, py::handle text, bool secret) {
  if (!PyUnicode_Check(text.ptr()))
    errors::raise(PyExc_TypeError,
                  std::string("write() argument must be str, not ") + Py_TYPE(text.ptr())->tp_name);
  py::object encoding = g("locale").attr("getpreferredencoding")(false);
  PyObject* raw =
      PyUnicode_AsEncodedString(text.ptr(), std::string(pyvalue::utf8(encoding)).c_str(), "strict");
  if (!raw) {
    if (!secret || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    errors::raise_text(PyExc_UnicodeError, py::str(kTokenUnwritable).format(encoding, path));
  }
  py::bytes content = py::reinterpret_steal<py::bytes>(raw);
  const std::string target = pyvalue::fs_path(path);
  const std::string_view data = content;
  const auto mode = secret ? std::optional<unsigned>(0600) : std::nullopt;
  int err = 0;
  {
    py::gil_scoped_release nogil;
    try {
      fs::replace_file(target, data, mode);
      fs::remove_stale_temps(target);
    } catch (const fs::file_error& e) {
      err = e.code().value();
    }
  }
  if (err) errors::raise_os_error(err, path);
}

void write_notice(py::object self, py::object data) {
  if (!data.contains("notice")) return;
  py::object notice = data["notice"];
  if (notice.is_none()) return;
  write_whole(self.attr("_notice_file"), notice, false);
}

// ---- login and the access token ------------------------------------------

// Redirects are never followed: requests would re-send the passport, the
// refresh token or the pickled arguments to wherever the answer points
// (plain http, another host) and take that host's answer for the service's.
void refuse_redirect(py::handle response) {
  const int status = py::int_(response.attr("status_code"));
  if (status >= 300 && status < 400) api_error(py::str(kRedirected).attr("__mod__")(py::make_tuple(status)));
}

// Login and refresh share one request form and one answer form.
py::object post_login(py::object self, py::object passport, const char* action) {
  py::object url = self.attr("_compose_url")("login");
  py::dict body;
  body["passport"] = passport;
  body["action"] = action;
  py::object response = g("requests").attr("post")(url, "json"_a = body, "allow_redirects"_a = false);
  refuse_redirect(response);
  return response.attr("json")();
}

// The settings directory is made owner-only on a first login, so a fresh
// home can log in; an existing one is left as it is.
void ensure_settings_dir(py::object token_file) {
  py::object os = g("os");
  os.attr("makedirs")(os.attr("path").attr("dirname")(token_file), "mode"_a = 0700, "exist_ok"_a = true);
}

bool succeeded(py::object meta) { return py::object(meta["code"]).equal(py::int_(200)); }

// The memo holds one entry, keyed by the client that stored it, and offers
// no per-key removal: dropping it is how this client's access token goes (a
// token another client held there is simply bought again).
void forget_access_token(py::object self) {
  py::object memo = py::getattr(py::type::of(self), "_get_token", py::none());
  if (py::hasattr(memo, "cache_clear")) memo.attr("cache_clear")();
}

py::object get_token_unmemoised(py::object self) {
  py::object refresh_token = self.attr("_refresh_token");
  if (refresh_token.is_none()) api_error(py::str(kNotLoggedIn));
  py::object answer = post_login(self, refresh_token, "refresh");
  if (!succeeded(answer["meta"])) api_error(py::str(kAuthFailed));
  py::object data = answer["data"];
  py::object token = data["token"];
  self.attr("_refresh_token") = token;
  write_notice(self, data);
  return token;
}

py::object login(py::object self, py::object username, py::object password) {
  // The credentials live only in this frame: no attribute, file or log
  // ever holds them.
  py::object passport = g("base64")
                            .attr("b64encode")(g("pickle").attr("dumps")(py::make_tuple(username, password)))
                            .attr("decode")();
  py::object answer = post_login(self, passport, "login");
  py::object meta = answer["meta"];
  if (succeeded(meta)) {
    py::object data = answer["data"];
    py::object token = data["token"];
    self.attr("_refresh_token") = token;
    // Another account's access token must not outlive the switch.
    forget_access_token(self);
    ensure_settings_dir(self.attr("_token_file"));
    write_whole(self.attr("_token_file"), token, true);
    write_notice(self, data);
    return py::bool_(true);
  }
  py::object data = answer["data"];
  api_error(truthy(data) ? data : py::object(meta["message"]));
}

py::object logout(py::object self) {
  // The running process is logged out too, not only later ones.
  forget_access_token(self);
  self.attr("_refresh_token") = py::none();
  py::object token_file = self.attr("_token_file");
  py::object os = g("os");
  if (truthy(os.attr("path").attr("exists")(token_file))) {
    os.attr("remove")(token_file);
    return py::none();
  }
  return py::bool_(false);
}

// ---- one remote call -------------------------------------------------------

void init(py::object self, py::object encoding, py::object base_url) {
  self.attr("encoding") = encoding;
  // Read before the instance has its own: the class's address.
  self.attr("base_url") = truthy(base_url) ? base_url : py::object(self.attr("base_url"));
  py::object token_file = settings_file("auth");
  self.attr("_token_file") = token_file;
  self.attr("_refresh_token") =
      truthy(g("os").attr("path").attr("exists")(token_file)) ? read_token(token_file) : py::none();
  self.attr("_notice_file") = settings_file("notice");
}

py::object compose_url(py::object self, py::object path) {
  py::object url = py::object(self.attr("base_url")) + path;
  // Checked on the whole address, since a path may carry its own authority.
  // A text UTF-8 cannot hold (a lone surrogate) is no address it could check.
  const auto text = py::isinstance<py::str>(url) ? pyvalue::try_utf8(url) : std::nullopt;
  if (!text || !net::safe_service_address(*text)) api_error(py::str(kUnsafeAddress));
  return url;
}

py::object handle_response(py::object self, py::object response) {
  refuse_redirect(response);
  py::object body = response.attr("content");
  if (!py::object(response.attr("status_code")).equal(py::int_(200)))
    api_error(body.attr("decode")(self.attr("encoding")));
  py::object envelope = safe_pickle::loads(g("_PlainUnpickler"), body, wire::pickle_scope::plain);
  if (!py::isinstance<py::bytes>(envelope) && !PyByteArray_Check(envelope.ptr()))
    errors::raise(g("pickle").attr("UnpicklingError"), "应答数据不是字节串");
  py::object payload = g("zlib").attr("decompress")(envelope);
  try {
    return g("msgpack").attr("unpackb")(payload, "raw"_a = false, "strict_map_key"_a = false);
  } catch (py::error_already_set& e) {
    // A pickled payload leaves bytes after the first MessagePack value.
    if (!e.matches(PyExc_Exception)) throw;
  }
  return safe_pickle::loads(g("_FrameUnpickler"), payload, wire::pickle_scope::frame);
}

// The control parameters of _request, in order, and their defaults.
constexpr const char* kControls[] = {"_method", "_path", "_headers", "_timeout", "_timeout_retry"};
constexpr std::size_t kNControls = std::size(kControls);

py::object default_headers() {
  // One mapping for every call that gives none; never changed.
  static py::handle empty = py::dict().release();
  return py::reinterpret_borrow<py::object>(empty);
}

// _request(self, _method="POST", _path="", _headers={}, _timeout=10,
//          _timeout_retry=1, **kwargs), bound the way Python binds it.
py::object request(py::args args, py::kwargs kwargs) {
  const std::size_t nargs = py::len(args);
  if (nargs == 0)
    errors::raise(PyExc_TypeError, "APIClient._request() missing 1 required positional argument: 'self'");
  if (nargs > kNControls + 1)
    errors::raise(PyExc_TypeError, "APIClient._request() takes from 1 to 6 positional arguments but " +
                                       std::to_string(nargs) + " were given");
  py::object self = args[0];
  py::object control[kNControls] = {py::str("POST"), py::str(""), default_headers(), py::int_(10),
                                    py::int_(1)};
  bool given[kNControls] = {};
  for (std::size_t i = 1; i < nargs; ++i) {
    control[i - 1] = args[i];
    given[i - 1] = true;
  }
  py::dict body;
  for (auto item : kwargs) {
    std::size_t i = 0;
    while (i < kNControls && !py::str(kControls[i]).equal(item.first)) ++i;
    if (i == kNControls) {
      if (py::str("self").equal(item.first))
        errors::raise(PyExc_TypeError, "APIClient._request() got multiple values for argument 'self'");
      body[item.first] = item.second;
      continue;
    }
    if (given[i])
      errors::raise(PyExc_TypeError, std::string("APIClient._request() got multiple values for argument '") +
                                         kControls[i] + "'");
    control[i] = py::reinterpret_borrow<py::object>(item.second);
    given[i] = true;
  }
  py::object method = control[0], path = control[1], extra_headers = control[2], timeout = control[3];
  py::object retry = control[4];

  py::object url = self.attr("_compose_url")(path);
  py::dict headers;
  headers["serialize-type"] = "0";
  headers["x-consumer-sdk-version"] = g("__version__");
  headers["Authorization"] = py::str("Bearer {}").attr("format")(self.attr("_get_token")());
  headers.attr("update")(extra_headers);
  py::object data = g("pickle").attr("dumps")(body, "protocol"_a = kSerializeProtocol);
  py::object verb = method.attr("upper")();

  py::object requests = g("requests");
  auto attempt = [&] {
    return requests.attr("request")(verb, url, "headers"_a = headers, "data"_a = data, "timeout"_a = timeout,
                                    "allow_redirects"_a = false);
  };
  py::object zero = py::int_(0), one = py::int_(1);
  while (retry > zero) {
    py::object response;
    try {
      response = attempt();
    } catch (py::error_already_set& e) {
      if (!e.matches(requests.attr("exceptions").attr("ReadTimeout"))) throw;
      retry = retry - one;
      continue;
    }
    return self.attr("_handle_response")(response);
  }
  return self.attr("_handle_response")(attempt());
}

py::object getattr_op(py::object self, py::object func) {
  py::object table = self.attr("request_methods");
  PyObject* entry = PyObject_GetItem(table.ptr(), func.ptr());
  if (!entry) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    py::error_already_set missing;
    py::object exc = g("APIException")(py::str(kUnsupported).attr("__mod__")(py::make_tuple(func)));
    PyException_SetContext(exc.ptr(), missing.value().inc_ref().ptr());
    errors::raise_instance(exc);
  }
  py::dict entry_kwargs = py::dict(py::reinterpret_steal<py::object>(entry));
  return g("partial")(self.attr("_request"), **entry_kwargs);
}

py::object make_client() {
  pyclass::class_builder b("APIClient", kModule);
  b.put("base_url", initial_base_url());
  b.put("request_methods", make_request_methods());
  // C-API methods: a wrong call raises Python's own argument error, which
  // names the parameter and never shows a value (a password passed under a
  // mistyped keyword stays out of the message and of any log of it).
  b.method("__init__",
           {"self", fastarg::opt("encoding", py::str("utf-8")), fastarg::opt("base_url", py::none())},
           [](PyObject* const* a) { init(arg(a[0]), arg(a[1]), arg(a[2])); });

  py::object raw = fastfn::function({"_get_token", "APIClient._get_token", kModule}, {"self"},
                                    [](PyObject* const* a) { return get_token_unmemoised(arg(a[0])); });
  py::object memo = g("ttl_cache")("maxsize"_a = 1, "ttl"_a = kTokenTtl)(raw);
  memo.attr("__qualname__") = "APIClient._get_token";
  memo.attr("__module__") = kModule;
  b.put("_get_token", memo);

  b.method("login", {"self", "username", "password"},
           [](PyObject* const* a) { return login(arg(a[0]), arg(a[1]), arg(a[2])); });
  b.method("logout", {"self"}, [](PyObject* const* a) { return logout(arg(a[0])); });
  b.method("_compose_url", {"self", "path"},
           [](PyObject* const* a) { return compose_url(arg(a[0]), arg(a[1])); });
  b.method("_handle_response", {"self", "response"},
           [](PyObject* const* a) { return handle_response(arg(a[0]), arg(a[1])); });
  b.put("_request", pyclass::as_method(py::cpp_function(&request, py::name("_request"))));
  b.doc("平台 SDK 服务的 HTTPS 客户端：登录、访问令牌，按名字调用远程操作（qz_api.<操作名>(...)）。");
  b.docs({{"__init__", "encoding 为回答文本的编码；base_url 为服务地址，省略时用默认地址。读取已保存的刷新令牌。"},
          {"login", "用户名 username、密码 password 登录 SDK 服务，保存新的刷新令牌。"},
          {"logout", "删除保存刷新令牌的文件 auth（没有该文件时返回 False）；运行中的客户端不受影响。"}});
  b.method("__getattr__", {"self", "func"},
           [](PyObject* const* a) { return getattr_op(arg(a[0]), arg(a[1])); });
  return b.build();
}

}  // namespace

// An unreadable token file fails the import with its own error.
ZX_MODULE(callwire, m) {
  modattr::bind(m);
  for (const char* name : {"os", "locale", "zlib", "base64", "pickle", "msgpack", "requests"})
    m.attr(name) = py::module_::import(name);
  modattr::bring("functools", "partial");
  modattr::bring("cachetools.func", "ttl_cache");
  modattr::bring("zantrix", "__version__");
  m.attr("setting") = py::module_::import("zantrix.mod.kelpo.setting");
  modattr::bring("zantrix.utils.exception", "APIException");

  m.attr("_PlainUnpickler") =
      safe_pickle::make_unpickler("_PlainUnpickler", kModule, wire::pickle_scope::plain);
  m.attr("_FrameUnpickler") =
      safe_pickle::make_unpickler("_FrameUnpickler", kModule, wire::pickle_scope::frame);

  py::object client = make_client();
  m.attr("APIClient") = client;
  m.attr("qz_api") = client();
  m.doc() =
      "平台 SDK 服务的客户端。\n\n"
      "APIClient 负责登录、令牌刷新和远程操作调用；qz_api 为进程内唯一的客户端实例。";
}
