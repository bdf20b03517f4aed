// Payload codecs of the gateway links, chosen by EncryptionType: identity,
// Base64, RSA + Base64 and DES + Base64.  Every operation is class-level;
// the keyed codecs cache one ready cipher per key text in their class's
// key_store, never evicted.
//
// DES-ECB keyed by the raw token and RSA PKCS #1 v1.5 are here for
// compatibility only: the gateway at the other end reads exactly these.  Do
// not use them for anything new.
#include <pybind11/pybind11.h>

#include <string>

#include "common/bytes_view.hpp"
#include "common/docs.hpp"
#include "common/fastarg.hpp"
#include "common/modattr.hpp"
#include "common/modglobal.hpp"
#include "common/module_init.hpp"
#include "common/namedfn.hpp"
#include "common/pyclass.hpp"
#include "common/table_lookup.hpp"
#include "core/codec/base64.hpp"
#include "core/codec/pkcs5.hpp"

namespace py = pybind11;
using namespace zx;

namespace {

// Builds four Python codec classes and the table that maps an encryption type to one of them. A
// keyed call first gets its cipher from cached_cipher, which runs make_rsa or make_des on a miss,
// and then handles the payload: encode goes through the cipher and then Base64, decode the other
// way round. A bad key is therefore reported ahead of a bad payload, apart from the empty payload
// that des_decode hands straight back. Module init has to fill the interned names, the sentinel
// and the library globals before any of these calls can work. Failures travel as a null result
// with a Python exception set.
constexpr const char* kModule = "zantrix.mod.tradeapi.sdk.common.encryption";
constexpr const char* kDesFailed = "DES 解密失败：填充无效（密钥错误或数据已损坏）";
constexpr const char* kDesKeyUnencodable = "DES 密钥(token)无法以 UTF-8 编码";
constexpr const char* kRsaFailed = "RSA 解密失败：密钥错误或数据已损坏";

// Null until module init fills them with interned strings; they are then shared by all calls and
// not released.
PyObject* s_key_store;
PyObject* s_encrypt;
PyObject* s_decrypt;
PyObject* s_import_key;
PyObject* s_new;
PyObject* s_MODE_ECB;
PyObject* s_RSA;
PyObject* s_PKCS1_v1_5;
PyObject* s_DES;
PyObject* g_a2b_base64;  // binascii.a2b_base64: lenient reading, text or bytes
// What a failed PKCS #1 v1.5 padding check returns: random bytes drawn at
// load (the library's constant-time path wants bytes; a plaintext equal to
// them is a 2^-128 chance).
PyObject* g_sentinel;

// The count of 2 includes self, which the vectorcall method protocol expects in args[0].
PyObject* call_method1(PyObject* name, PyObject* self, PyObject* arg) {
  PyObject* args[] = {self, arg};
  return PyObject_VectorcallMethod(name, args, 2, nullptr);
}

PyObject* a2b_base64(PyObject* s) {
  // The empty slot before the argument is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee
  // may overwrite args[0] for a moment to prepend a self without copying the array.
  PyObject* args[] = {nullptr, s};
  return PyObject_Vectorcall(g_a2b_base64, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Standard Base64 of a bytes-like value, as bytes.
PyObject* b64_bytes(PyObject* data) {
  bytes_view::view v;
  if (!v.open(data)) return nullptr;
  // The result is allocated at its final size and filled in place, so base64_length has to agree
  // exactly with what base64_encode writes. Five input bytes, for example, make 8 characters.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(codec::base64_length(v.size())));
  if (!out) return nullptr;
  codec::base64_encode(v.data(), v.size(), PyBytes_AS_STRING(out));
  return out;
}

// True means the value may go on, false that a TypeError is set. Just str is turned away here;
// other unsuitable types are left to the cipher to reject.
bool refuse_text(PyObject* o) {
  if (!PyUnicode_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%s'", Py_TYPE(o)->tp_name);
  return false;
}

// ---- key caches ----------------------------------------------------------

using cipher_maker = PyObject* (*)(PyObject* key);

// cls.key_store[key], built by make on a miss; stored only once built, so a
// failed key leaves the cache as it was.  New reference.
PyObject* cached_cipher(PyObject* cls, PyObject* key, cipher_maker make) {
  // Looked up through the class, so a subclass with its own key_store gets a separate cache and
  // one without it shares its parent's.
  PyObject* store = PyObject_GetAttr(cls, s_key_store);
  if (!store) return nullptr;
  PyObject* cipher = nullptr;
  if (PyDict_CheckExact(store)) {
    // The exact-dict lookup gives a borrowed reference and shows a miss as null without an
    // exception. The incref evens it up with the other branch, where the reference is already
    // owned. An unhashable key leaves a TypeError set, which keeps make from running below.
    cipher = PyDict_GetItemWithError(store, key);
    Py_XINCREF(cipher);
  } else {
    cipher = PyObject_GetItem(store, key);
    // Other mappings report a miss as KeyError, cleared here so that the miss leads to a build.
    // Any different exception stays set and reaches the caller.
    if (!cipher && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
  }
  if (!cipher && !PyErr_Occurred()) {
    cipher = make(key);
    // If the cipher cannot be stored it is dropped, so no result is returned while an exception is
    // pending.
    if (cipher && PyObject_SetItem(store, key, cipher) < 0) Py_CLEAR(cipher);
  }
  Py_DECREF(store);
  return cipher;
}

PyObject* module_global_attr(PyObject* global, PyObject* attr) {
  // The global is handled as a borrowed reference and not released here; the attribute is a new
  // reference that the caller must release.
  PyObject* mod = modattr::global(global);
  return mod ? PyObject_GetAttr(mod, attr) : nullptr;
}

// RSA.import_key parses the key text and PKCS1_v1_5.new wraps the resulting key. Public and
// private texts take the same path, so encoding and decoding with a key pair leaves two entries in
// one key_store. A text that cannot be parsed raises before anything is cached.
PyObject* make_rsa(PyObject* key_text) {
  PyObject* import_key = module_global_attr(s_RSA, s_import_key);
  if (!import_key) return nullptr;
  PyObject* key = PyObject_CallOneArg(import_key, key_text);
  Py_DECREF(import_key);
  if (!key) return nullptr;
  PyObject* make = module_global_attr(s_PKCS1_v1_5, s_new);
  PyObject* cipher = make ? PyObject_CallOneArg(make, key) : nullptr;
  Py_XDECREF(make);
  Py_DECREF(key);
  return cipher;
}

PyObject* make_des(PyObject* token) {
  if (!PyUnicode_Check(token)) {
    const std::string text = std::string("DES 密钥应为 str 类型, 收到的是 ") + Py_TYPE(token)->tp_name;
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
  }
  PyObject* des = modattr::global(s_DES);
  if (!des) return nullptr;
  // DES counts key bytes, not characters. Eight ASCII characters give the 8 bytes it needs; three
  // Chinese characters give 9, and DES.new raises ValueError.
  PyObject* key = PyUnicode_AsUTF8String(token);
  if (!key) {
    // The key itself must stay out of the error: UnicodeEncodeError would
    // carry the whole token.
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_UnicodeError, kDesKeyUnencodable);
    }
    return nullptr;
  }
  PyObject* mode = PyObject_GetAttr(des, s_MODE_ECB);
  PyObject* cipher = nullptr;
  if (mode) {
    // Calls DES.new(key, MODE_ECB), with des counted as self. ECB carries no chaining state from
    // one call to the next, which is why one cached cipher can serve both encode and decode for a
    // token.
    PyObject* args[] = {des, key, mode};
    cipher = PyObject_VectorcallMethod(s_new, args, 3, nullptr);
    Py_DECREF(mode);
  }
  Py_DECREF(key);
  return cipher;
}

// ---- the operations ------------------------------------------------------

// (s, *args): extra positional arguments (a key) are accepted and ignored;
// only `s` is bound.
bool bind_s(const fastarg::params& p, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
            PyObject** s) {
  // With no positional argument the count stays 0 and s can still come by keyword. For encode(x,
  // key) the count of 2 is cut to 1, so the parser sees x alone.
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  return p.parse(args, static_cast<std::size_t>(n < 1 ? n : 1), kwnames, s);
}

// expr runs once s is bound, borrowed from the caller, and must yield a new reference or null with
// an exception set. The static parser is built on the first call and kept for later ones.
#define ZX_VARARGS(fname, qualname, expr)                                                    \
  PyObject* fname(PyObject*, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) { \
    static const fastarg::params p(qualname, {"s"});                                         \
    PyObject* s;                                                                             \
    if (!bind_s(p, args, nargsf, kwnames, &s)) return nullptr;                               \
    return expr;                                                                             \
  }
// The identity codec returns the caller's own object, so its type is neither checked nor changed.
ZX_VARARGS(normal_encode, "EncryptionNormal.encode", Py_NewRef(s))
ZX_VARARGS(normal_decode, "EncryptionNormal.decode", Py_NewRef(s))
ZX_VARARGS(base64_encode, "EncryptionBase64.encode", b64_bytes(s))
ZX_VARARGS(base64_decode, "EncryptionBase64.decode", a2b_base64(s))
#undef ZX_VARARGS

// Class methods: a[0] is the class, then the payload and the key.

PyObject* rsa_encode(PyObject* const* a) {
  PyObject* cipher = cached_cipher(a[0], a[2], make_rsa);
  if (!cipher) return nullptr;
  PyObject* block = refuse_text(a[1]) ? call_method1(s_encrypt, cipher, a[1]) : nullptr;
  Py_DECREF(cipher);
  if (!block) return nullptr;
  // The block is as long as the key's modulus: a 2048-bit key gives 256 bytes, hence 344 Base64
  // characters. Such a key takes at most 245 payload bytes, because the padding needs 11; a longer
  // payload raises in the encrypt call.
  PyObject* out = b64_bytes(block);
  Py_DECREF(block);
  return out;
}

PyObject* rsa_decode(PyObject* const* a) {
  PyObject* cipher = cached_cipher(a[0], a[2], make_rsa);
  if (!cipher) return nullptr;
  PyObject* out = nullptr;
  if (PyObject* block = a2b_base64(a[1])) {
    // The sentinel comes back for every kind of broken padding; telling it
    // apart only afterwards keeps the outcome independent of where it broke.
    PyObject* dargs[] = {cipher, block, g_sentinel};
    out = PyObject_VectorcallMethod(s_decrypt, dargs, 3, nullptr);
    Py_DECREF(block);
    if (out) {
      // The comparison has three outcomes: 1 is the sentinel, 0 a real plaintext, -1 a failed
      // comparison. Both nonzero cases drop the result, but -1 already has its exception, so the
      // message is set for 1 alone.
      const int failed = PyObject_RichCompareBool(out, g_sentinel, Py_EQ);
      if (failed != 0) {
        Py_CLEAR(out);
        if (failed > 0) PyErr_SetString(PyExc_ValueError, kRsaFailed);
      }
    }
  }
  Py_DECREF(cipher);
  return out;
}

PyObject* des_encode(PyObject* const* a) {
  PyObject* cipher = cached_cipher(a[0], a[2], make_des);
  if (!cipher) return nullptr;
  PyObject* block = nullptr;
  {
    bytes_view::view v;
    if (v.open(a[1])) {
      const std::size_t n = v.size();
      // PKCS #5 adds 1 to 8 bytes, a whole block when the input is already aligned. Five bytes get
      // 3 more, making 8 and then 12 Base64 characters; eight bytes grow to 16 and then 24.
      if (PyObject* padded =
              PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n + codec::pkcs5_pad_count(n)))) {
        codec::pkcs5_pad(v.data(), n, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(padded)));
        block = call_method1(s_encrypt, cipher, padded);
        Py_DECREF(padded);
      }
    }
  }
  Py_DECREF(cipher);
  if (!block) return nullptr;
  PyObject* out = b64_bytes(block);
  Py_DECREF(block);
  return out;
}

PyObject* des_decode(PyObject* const* a) {
  // Tested before the key lookup, so None or an empty string comes back as the same object even
  // with an unusable token. Callers can therefore get something other than bytes here.
  const int truth = PyObject_IsTrue(a[1]);
  if (truth < 0) return nullptr;
  if (!truth) return Py_NewRef(a[1]);  // empty or absent: unchanged, the key untouched
  PyObject* cipher = cached_cipher(a[0], a[2], make_des);
  if (!cipher) return nullptr;
  PyObject* plain = nullptr;
  if (PyObject* block = a2b_base64(a[1])) {
    plain = call_method1(s_decrypt, cipher, block);
    Py_DECREF(block);
  }
  Py_DECREF(cipher);
  if (!plain) return nullptr;
  PyObject* out = nullptr;
  bytes_view::view v;
  if (v.open(plain)) {
    // The last byte tells the pad length: 8 decrypted bytes ending in 03 03 03 leave 5. Invalid
    // padding yields no length and becomes the ValueError below.
    if (auto len = codec::pkcs5_unpadded_length(v.data(), v.size()))
      out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(*len));
    else
      PyErr_SetString(PyExc_ValueError, kDesFailed);
  }
  Py_DECREF(plain);
  return out;
}

// ---- classes -------------------------------------------------------------

py::object varargs_method(callwrap::vector_impl impl, const char* cls, const char* name) {
  // The signature shows *args because extra arguments are accepted. The staticmethod wrapper keeps
  // a call through an instance from passing that instance as s.
  py::object sig = namedfn::signature({{"s"}, {"args", namedfn::var_positional}});
  py::object f = namedfn::make_vector(impl, name, kModule, py::none(), sig, std::string(cls) + "." + name);
  return py::module_::import("builtins").attr("staticmethod")(f);
}

py::object plain_class(const char* name, callwrap::vector_impl enc, callwrap::vector_impl dec) {
  pyclass::class_builder b(name, kModule);
  b.put("encode", varargs_method(enc, name, "encode"));
  b.put("decode", varargs_method(dec, name, "decode"));
  return b.build();
}

py::object rsa_class() {
  pyclass::class_builder b("EncryptionRsaBase64", kModule);
  // This dict belongs to the RSA class alone; des_class creates another, so a text used as a key
  // in both cannot fetch the wrong kind of cipher.
  b.put("key_store", py::dict());
  b.classmethod("encode", {"cls", "data", "pub_key"}, [](PyObject* const* a) { return rsa_encode(a); });
  b.classmethod("decode", {"cls", "data", "pri_key"}, [](PyObject* const* a) { return rsa_decode(a); });
  return b.build();
}

py::object des_class() {
  pyclass::class_builder b("EncryptionDesBase64", kModule);
  b.doc("des ecb加密\npadding: PKCS5");
  b.put("key_store", py::dict());
  b.put("_block_size", py::int_(codec::kDesBlock));
  b.classmethod("encode", {"cls", "code", "token"}, [](PyObject* const* a) { return des_encode(a); });
  b.classmethod("decode", {"cls", "code", "token"}, [](PyObject* const* a) { return des_decode(a); });
  return b.build();
}

}  // namespace

ZX_MODULE(encryption, m) {
  modattr::bind(m);
  m.doc() =
      "网关报文的加解密编码。\n\n"
      "support_encryption 把每个 EncryptionType 对应到编码类（原样、Base64、RSA+Base64、DES+Base64），\n"
      "encryption_factory(encryption_type) 查表取得；DES-ECB 与 RSA PKCS #1 v1.5 仅为兼容网关而保留。";
  for (auto [slot, text] : {std::pair{&s_key_store, "key_store"},
                            {&s_encrypt, "encrypt"},
                            {&s_decrypt, "decrypt"},
                            {&s_import_key, "import_key"},
                            {&s_new, "new"},
                            {&s_MODE_ECB, "MODE_ECB"},
                            {&s_RSA, "RSA"},
                            {&s_PKCS1_v1_5, "PKCS1_v1_5"},
                            {&s_DES, "DES"}})
    *slot = modattr::intern(text);

  py::object EncryptionType = modattr::bring("zantrix.mod.tradeapi.sdk.common.enums", "EncryptionType");
  // make_rsa and make_des ask for these three modules by name on a cache miss, so the attribute
  // names must match the interned s_RSA, s_PKCS1_v1_5 and s_DES.
  m.attr("RSA") = py::module_::import("Cryptodome.PublicKey.RSA");
  m.attr("PKCS1_v1_5") = py::module_::import("Cryptodome.Cipher.PKCS1_v1_5");
  m.attr("DES") = py::module_::import("Cryptodome.Cipher.DES");
  // release() gives up ownership without dropping the reference, which keeps the raw global valid
  // after the temporary is gone. The same holds for the sentinel.
  g_a2b_base64 = py::object(py::module_::import("binascii").attr("a2b_base64")).release().ptr();
  g_sentinel = py::object(py::module_::import("os").attr("urandom")(16)).release().ptr();

  py::object normal = plain_class("EncryptionNormal", normal_encode, normal_decode);
  py::object b64 = plain_class("EncryptionBase64", base64_encode, base64_decode);
  py::object rsa = rsa_class();
  py::object des = des_class();
  m.attr("EncryptionNormal") = normal;
  m.attr("EncryptionBase64") = b64;
  m.attr("EncryptionRsaBase64") = rsa;
  m.attr("EncryptionDesBase64") = des;

  // Keys are the enum members themselves. A new encryption type needs an entry here before the
  // factory can find its class.
  py::dict table;
  table[EncryptionType.attr("Normal")] = normal;
  table[EncryptionType.attr("Base64")] = b64;
  table[EncryptionType.attr("RsaBase64")] = rsa;
  table[EncryptionType.attr("DesBase64")] = des;
  m.attr("support_encryption") = table;

  // The factory receives the table's name, not the dict, so the module attribute
  // support_encryption must keep that name.
  m.attr("encryption_factory") =
      table_lookup::make("encryption_factory", "encryption_type", "support_encryption", kModule);

  // Texts for help(); the DES class keeps its own class text.
  docs::set(normal, "原样编码：encode、decode 都返回 s 本身。");
  docs::set(b64, "Base64 编码。");
  docs::set(rsa, "RSA PKCS #1 v1.5 加密后再 Base64 编码；按密钥文本缓存加密器。");
  docs::apply(normal, {{"encode", "返回 s 本身；其余位置参数忽略。"}, {"decode", "返回 s 本身；其余位置参数忽略。"}});
  docs::apply(b64, {{"encode", "bytes s 的 Base64 形式（bytes）；其余位置参数忽略。"},
                    {"decode", "Base64 文本或 bytes s 解码后的 bytes；其余位置参数忽略。"}});
  docs::apply(rsa, {{"encode", "用公钥 pub_key 加密 data，返回密文的 Base64 形式（bytes）。"},
                    {"decode", "Base64 解码 data 后用私钥 pri_key 解密；填充不合法时返回 \"ERROR\"。"}});
  docs::apply(des, {{"encode", "PKCS #5 填充后用 8 字节密钥 token 做 DES-ECB 加密，返回 Base64 形式（bytes）。"},
                    {"decode", "Base64 解码 code 后 DES-ECB 解密并去掉填充；空的 code 原样返回。"}});
  docs::apply(m, {{"encryption_factory", "support_encryption 中 encryption_type 对应的编码类。"}});
}
