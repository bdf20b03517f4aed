// zantrix.mod.kelpo.utils.shim_kit: retry wrappers, cached-value descriptors
// and memo wrappers for the data layer and the calendars.  The working parts
// live in src/common (call_shims, memo_descr); this file binds them.
#include <pybind11/pybind11.h>

#include "common/call_shims.hpp"
#include "common/memo_descr.hpp"
#include "common/modattr.hpp"
#include "common/module_init.hpp"

namespace py = pybind11;
using namespace zx;

namespace {
// Exposes retry decorators, memo wrappers and cached-value descriptors to Python as one module.
// The outer retry calls only pack their options into a tuple and return a named decorator; the
// work on the wrapped function happens in call_shims when that decorator is applied. Imported
// names are put on the module first, because the default logger and the shared cache are taken
// from them while the module loads.
constexpr const char* kModule = "zantrix.mod.kelpo.utils.shim_kit";
}  // namespace

ZX_PYMODULE(shim_kit, m) {
  py::options options;
  options.disable_function_signatures();
  modattr::bind(m);

  // Globals looked up at each use, so a test or host may replace them.
  m.attr("time") = py::module_::import("time");
  modattr::bring("copy", "copy");
  modattr::bring("weakref", "WeakKeyDictionary");
  modattr::bring("cachetools", "LRUCache");
  // The default logger is the one present at load, as a default argument is.
  py::object system_log = modattr::bring("qzquant.utils.logger", "system_log");

  // The default is Exception, not BaseException, so KeyboardInterrupt and SystemExit lie outside
  // the class that triggers a retry.
  py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
  m.def(
      "retry",
      [](py::object except_check, py::object tries, py::object delay, py::object backoff, py::object logger) {
        // The tuple is positional: its order must match what call_shims::retry unpacks. The lambda
        // holds it by value, so one decorator applied to several functions gives them all the same
        // settings.
        py::tuple settings = py::make_tuple(except_check, tries, delay, backoff, logger);
        return pyfront::front(
            py::cpp_function([settings](py::object f) { return call_shims::retry(std::move(f), settings); },
                             py::name("deco_retry"), py::arg("f")),
            {"deco_retry", "retry.<locals>.deco_retry", kModule});
      },
      py::arg("except_check") = exception, py::arg("tries") = 1, py::arg("delay") = 1, py::arg("backoff") = 1,
      py::arg("logger") = system_log,
      "重试装饰器：被包装函数抛出 except_check 类的异常时重试，共尝试 tries 次；\n"
      "每次等待 delay 秒，之后的等待依次乘以 backoff，每次重试都经 logger 告警。");
  m.def(
      "retry_on_result",
      [](py::object except_result, py::object except_return, py::object tries, py::object delay,
         py::object backoff, py::object logger) {
        // Six entries here, with except_return second, so this tuple can't be swapped with the
        // five-entry one of retry.
        py::tuple settings = py::make_tuple(except_result, except_return, tries, delay, backoff, logger);
        return pyfront::front(
            py::cpp_function(
                [settings](py::object f) { return call_shims::retry_on_result(std::move(f), settings); },
                py::name("deco_retry"), py::arg("f")),
            {"deco_retry", "retry_on_result.<locals>.deco_retry", kModule});
      },
      py::arg("except_result"), py::arg("except_return") = py::none(), py::arg("tries") = 1,
      py::arg("delay") = 1, py::arg("backoff") = 1, py::arg("logger") = system_log,
      "按结果重试的装饰器：被包装函数返回 except_result 时重试，共尝试 tries 次，等待规则同 retry；\n"
      "最后一次仍是该结果时返回 except_return（为 None 时原样返回）。");

  memo_descr::add_to(m);

  // Built through the module attribute, so LRUCache must already have been brought in. It is made
  // once per load and holds 128 entries; a further one evicts the least recently used.
  m.attr("GLOBAL_CACHE") = m.attr("LRUCache")(py::arg("maxsize") = 128);
  m.def("global_cache", &call_shims::global_cache, py::arg("f"), "全局所有函数的缓存,只为了加速一点");
  m.def("copy_val", &call_shims::copy_val, py::arg("func"), "包装函数：每次返回结果的拷贝，调用方改动结果不影响缓存。");
  m.doc() =
      "重试与缓存工具。\n\n"
      "retry、retry_on_result 为重试装饰器；lazy_property、lazyval、ttllazyval 等为缓存取值描述符，\n"
      "activedictval 给出活视图；global_cache 为进程级函数缓存，copy_val 返回结果的拷贝。";
}
