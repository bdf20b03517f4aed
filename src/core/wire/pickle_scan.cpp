/*
 * Walks a pickle stream opcode by opcode and records what it would build, without creating an
 * object or calling anything it names. Values become nodes in the result, while the stack and the
 * memo hold only node numbers. step handles one opcode and run repeats it until STOP or a refusal.
 * Calls and state settings go through call and build, which collect data type constructions and
 * refuse direct ndarray construction and repeated state. Contents that are not followed are
 * reduced to a node of kind other.
 */
#include "core/wire/pickle_scan.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/wire/pickle_allow.hpp"

namespace zx::wire {

namespace {

using kind = scanned_value::kind;

// Texts longer than this are never a name or a data type's part.
constexpr std::size_t kMaxKeptText = 256;

// Thrown by fail from any depth of the walk and caught in run, so that a refusal reaches the
// caller as error text and not as an exception.
struct refused {
  std::string why;
};

// Node numbers are shared, not copied: a value that is duplicated or fetched from the memo is the
// same node, so a flag set through one reference is seen through the others.
class walker {
 public:
  explicit walker(std::string_view data) : data_(data) {}

  // Good for one walk, since the result is moved out at the end. After a refusal the nodes
  // gathered so far stay in it beside the error.
  pickle_scan run() {
    try {
      while (!step()) {
      }
    } catch (const refused& r) {
      out_.error = r.why;
    }
    return std::move(out_);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  pickle_scan out_;
  std::vector<std::uint32_t> stack_;
  // Stack heights at the time each mark was set, innermost last.
  std::vector<std::size_t> marks_;
  static constexpr std::uint32_t kUnset = UINT32_MAX;
  std::vector<std::uint32_t> memo_;  // dense part; a crafted far index goes to the map
  std::unordered_map<std::uint64_t, std::uint32_t> sparse_memo_;
  // Counts distinct memo indices over both stores; MEMOIZE takes its index from it.
  std::uint64_t memo_filled_ = 0;

  [[noreturn]] static void fail(std::string why) { throw refused{std::move(why)}; }
  [[noreturn]] static void broken() { fail("pickle流已损坏"); }

  // ---- reading ---------------------------------------------------------------

  std::string_view take(std::uint64_t n) {
    // Compared by subtraction because pos_ never passes the end, whereas pos_ + n could wrap for
    // an eight-byte length near the top of the range.
    if (n > data_.size() - pos_) broken();
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Reads an unsigned little-endian number of n bytes, at most 8: 34 12 gives 0x1234. Callers that
  // need a sign cast the result.
  std::uint64_t le(int n) {
    std::string_view s = take(n);
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
  }
  std::string_view line() {
    const std::size_t end = data_.find('\n', pos_);
    // An argument line must end in a newline; the end of the data does not stand in for it.
    if (end == std::string_view::npos) broken();
    std::string_view s = data_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return s;
  }

  // ---- values ------------------------------------------------------------------

  std::uint32_t add(const scanned_value& v) {
    // The position in the list is the node's number for good, as nodes are only appended.
    out_.nodes.push_back(v);
    return static_cast<std::uint32_t>(out_.nodes.size() - 1);
  }
  std::uint32_t add(kind k) {
    scanned_value v;
    v.k = k;
    return add(v);
  }
  std::uint32_t integer(std::int64_t n) {
    scanned_value v;
    v.k = kind::integer;
    v.number = n;
    return add(v);
  }
  std::uint32_t boolean(bool b) {
    scanned_value v;
    v.k = kind::boolean;
    v.number = b;
    return add(v);
  }
  std::uint32_t real(double d) {
    scanned_value v;
    v.k = kind::floating;
    v.real = d;
    return add(v);
  }
  // s lies in the data or in out_.owned.
  std::uint32_t stringish(kind k, std::string_view s) {
    // A text of 256 bytes is kept, one of 257 becomes other. A longer one can then no longer serve
    // as a module or type name, since stack_global requires text.
    if (s.size() > kMaxKeptText) return add(kind::other);
    scanned_value v;
    v.k = k;
    v.text = s;
    return add(v);
  }
  // Protocol 0 and 1 strings, read as ASCII text the way the unpickler
  // decodes them by default.
  std::uint32_t ascii_text(std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return add(kind::other);
    return stringish(kind::text, s);
  }
  template <typename It>
  std::uint32_t tuple(It begin, It end) {
    scanned_value v;
    v.k = kind::tuple;
    // Elements sit side by side in the shared item list and the node keeps their start and count:
    // with 5 items already there, a tuple of three gets first 5 and count 3.
    v.first = static_cast<std::uint32_t>(out_.items.size());
    out_.items.insert(out_.items.end(), begin, end);
    v.count = static_cast<std::uint32_t>(out_.items.size() - v.first);
    return add(v);
  }
  std::uint32_t tuple(std::initializer_list<std::uint32_t> items) {
    return tuple(items.begin(), items.end());
  }
  scanned_value& at(std::uint32_t node) { return out_.nodes[node]; }
  std::uint32_t item(const scanned_value& v, std::uint32_t i) const { return out_.items[v.first + i]; }

  // A whole number in Python's spelling (INT, LONG, GET, PUT lines).
  static std::optional<std::int64_t> decimal(std::string_view s) {
    // from_chars takes neither Python's trailing L nor a leading plus, so both are removed first.
    if (!s.empty() && s.back() == 'L') s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be used up, so 12a is refused, as is a number beyond int64. INT and
    // LONG turn that into other, while GET and PUT treat it as damage.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  }
  // LONG1 / LONG4: little-endian two's complement.
  std::uint32_t long_bytes(std::string_view s) {
    if (s.empty()) return integer(0);
    // Longer numbers are not narrowed, even where the value itself would fit.
    if (s.size() > 8) return add(kind::other);
    std::uint64_t v = 0;
    for (std::size_t i = s.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[i]);
    // Extends the sign of a short number: the single byte FF becomes -1, while FF 00 stays 255
    // because its top byte has no sign bit. Eight bytes need no extension, and a shift by 64 would
    // be undefined.
    if (s.size() < 8 && (static_cast<unsigned char>(s.back()) & 0x80))
      v |= ~std::uint64_t{0} << (8 * s.size());
    return integer(static_cast<std::int64_t>(v));
  }

  // ---- the machine's stacks -----------------------------------------------------

  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  std::uint32_t pop() {
    if (stack_.size() <= fence()) broken();
    const std::uint32_t v = stack_.back();
    stack_.pop_back();
    return v;
  }
  std::uint32_t top() {
    if (stack_.size() <= fence()) broken();
    return stack_.back();
  }
  void push(std::uint32_t v) { stack_.push_back(v); }
  // Drops the innermost mark; the items above it stay on the stack from the
  // returned position until the caller cuts them.
  std::size_t pop_mark() {
    // Since pops stop at the fence, the returned position never lies above the stack's height, and
    // cutting to it only shrinks the stack.
    if (marks_.empty()) broken();
    const std::size_t k = marks_.back();
    marks_.pop_back();
    return k;
  }
  auto since(std::size_t k) { return stack_.begin() + static_cast<std::ptrdiff_t>(k); }
  void cut(std::size_t k) { stack_.resize(k); }
  // The container below a mark that APPENDS, SETITEMS and ADDITEMS fill.
  std::uint32_t below_mark() {
    // Called after the mark is dropped and its items are cut, so the container is on top and the
    // fence is that of the next outer mark.
    if (stack_.empty() || stack_.size() <= fence()) broken();
    return stack_.back();
  }
  // pickle's memo: MEMOIZE stores at the number of slots filled so far.
  void memo_put(std::uint64_t index) {
    // The value stays on the stack; the memo gets only its node number.
    const std::uint32_t v = top();
    if (index < dense_limit()) {
      if (index >= memo_.size()) memo_.resize(index + 1, kUnset);
      // Storing again at a used index replaces the value without raising the count: after indices
      // 0, 5 and 5 again, MEMOIZE stores at 2.
      if (memo_[index] == kUnset) ++memo_filled_;
      memo_[index] = v;
    } else {
      if (!sparse_memo_.count(index)) ++memo_filled_;
      sparse_memo_[index] = v;
    }
  }
  void memo_get(std::uint64_t index) {
    std::uint32_t v = kUnset;
    // The dense part never grows past dense_limit, so an index inside it cannot also be in the
    // map. One between its size and the limit was never stored, and the lookup in the map fails.
    if (index < memo_.size()) {
      v = memo_[index];
    } else if (auto it = sparse_memo_.find(index); it != sparse_memo_.end()) {
      v = it->second;
    }
    if (v == kUnset) broken();
    push(v);
  }
  // Each store takes at least one byte of the stream, so indices counted up from 0 fit the dense
  // part. Its size is thereby tied to the data: 100 bytes allow indices 0 to 115, and a larger one
  // costs a single map entry.
  std::uint64_t dense_limit() const { return data_.size() + 16; }
  void mark_filled(std::uint32_t node) { at(node).filled = true; }

  // ---- calls -------------------------------------------------------------------

  bool is_global(std::uint32_t node, std::string_view module, std::string_view name) {
    // The node keeps the module as the stream spells it. Mapping it here lets
    // numpy._core.multiarray match a test for numpy.core.multiarray.
    const scanned_value& v = at(node);
    return v.k == kind::global && canonical_module(v.text) == module && v.name == name;
  }
  std::uint32_t global(std::string_view module, std::string_view name) {
    scanned_value v;
    v.k = kind::global;
    v.text = module;
    v.name = name;
    return add(v);
  }
  std::uint32_t stack_global() {
    // Declarators are evaluated left to right, so the name, which was pushed last, is popped
    // first.
    const std::uint32_t name = pop(), module = pop();
    if (at(name).k != kind::text || at(module).k != kind::text) fail("类型名称不是文本");
    return global(at(module).text, at(name).text);
  }

  // Latin-1 bytes of a UTF-8 text, as _codecs.encode(text, "latin1") makes
  // them; nullopt where a character lies beyond Latin-1.
  static std::optional<std::string> latin1(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      // U+0080 to U+00FF take two bytes in UTF-8, led by C2 or C3. C3 A9 gives 3 << 6 | 29 hex =
      // E9; other lead bytes stand for characters that have no Latin-1 byte.
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
        out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // Stands in for the call and returns a node for its result. Every opcode that creates an object
  // through a callable comes here, so the refusal of ndarray holds for each of them.
  std::uint32_t call(std::uint32_t callable, std::uint32_t args) {
    if (is_global(callable, "numpy", "ndarray"))
      // ndarray(shape, dtype, buffer) lays any type over raw bytes: object
      // pointers included.  Arrays come only through _reconstruct.
      fail("numpy.ndarray 不得直接构造");
    if (is_global(callable, "numpy", "dtype")) {
      // The arguments are kept by node number, and the state stays unset until build supplies it.
      // The node's number field leads back to this entry.
      out_.dtypes.push_back({args, 0, false});
      scanned_value v;
      v.k = kind::dtype;
      v.number = static_cast<std::int64_t>(out_.dtypes.size() - 1);
      return add(v);
    }
    // Copied, because adding nodes below could move the one referred to.
    const scanned_value a = at(args);
    if (is_global(callable, "_codecs", "encode") && a.k == kind::tuple && a.count == 2 &&
        at(item(a, 0)).k == kind::text && at(item(a, 1)).k == kind::text &&
        (at(item(a, 1)).text == "latin1" || at(item(a, 1)).text == "latin-1")) {
      if (auto b = latin1(at(item(a, 0)).text)) {
        // The decoded bytes exist nowhere in the stream, so the result has to own them for the
        // node's text to point at.
        out_.owned.push_back(std::move(*b));
        return stringish(kind::bytes, out_.owned.back());
      }
    }
    if (is_global(callable, "builtins", "bytes") && a.k == kind::tuple && a.count == 0)
      return stringish(kind::bytes, std::string_view());
    scanned_value v;
    // Marks results that build must refuse even the first time.
    v.sealed = is_global(callable, "numpy.core.numeric", "_frombuffer") ||
               is_global(callable, "numpy.core.multiarray", "scalar");
    return add(v);
  }

  // One state per object, as pickle writes them: a second BUILD would
  // change a data type that arrays already use, or give an array new memory
  // and free the old one under the views taken of it.  A view (_frombuffer,
  // a scalar) is never built at all.
  void build() {
    // The state is on top and is removed; the object under it stays on the stack.
    const std::uint32_t state = pop();
    scanned_value& target = at(top());
    if (target.built || target.sealed) fail("对象被重复设置状态");
    // Set for every kind of object, so a second BUILD is caught even when it reaches the object
    // through the memo. Only for data types is the state itself kept.
    target.built = true;
    if (target.k != kind::dtype) return;
    dtype_build& d = out_.dtypes[static_cast<std::size_t>(target.number)];
    d.state = state;
    d.built = true;
  }

  // ---- one opcode; true at STOP ---------------------------------------------

  bool step() {
    // The data must not run out before STOP.
    if (pos_ >= data_.size()) broken();
    const auto op = static_cast<unsigned char>(data_[pos_++]);
    switch (op) {
      case '(':
        marks_.push_back(stack_.size());
        break;
      case '.':
        // STOP needs a value to return. Bytes after it are not read.
        top();
        return true;
      case '0':
        // POP directly after a mark removes the mark, as there is no item above it to take.
        if (!marks_.empty() && marks_.back() == stack_.size())
          marks_.pop_back();
        else
          pop();
        break;
      case '1':
        cut(pop_mark());
        break;
      case '2':
        push(top());
        break;
      case 'F': {
        // strtod needs a terminated string, which a view into the data is not.
        std::string s(line());
        char* end = nullptr;
        push(real(std::strtod(s.c_str(), &end)));
        break;
      }
      case 'I': {
        std::string_view s = line();
        // Protocols 0 and 1 write False and True as these two spellings, while a plain 0 or 1
        // remains an integer.
        if (s == "00" || s == "01") {
          push(boolean(s == "01"));
          break;
        }
        auto n = decimal(s);
        push(n ? integer(*n) : add(kind::other));
        break;
      }
      case 'L': {
        auto n = decimal(line());
        push(n ? integer(*n) : add(kind::other));
        break;
      }
      case 'N':
        push(add(kind::none));
        break;
      // A persistent reference is resolved by a hook of the unpickler, so its value cannot be told
      // from the stream.
      case 'P':
      case 'Q':
        fail("不支持持久对象引用");
      case 'R': {
        const std::uint32_t args = pop(), callable = pop();
        push(call(callable, args));
        break;
      }
      case 'S': {
        std::string_view s = line();
        // Escapes are not decoded, so a text with a backslash becomes other. The length test keeps
        // a lone quote from counting as both the opening and the closing one.
        if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front() &&
            s.find('\\') == std::string_view::npos)
          push(ascii_text(s.substr(1, s.size() - 2)));
        else
          push(add(kind::other));
        break;
      }
      case 'V': {
        std::string_view s = line();
        push(s.find('\\') == std::string_view::npos ? ascii_text(s) : add(kind::other));
        break;
      }
      case 'a': {
        // The appended value is dropped; the container only notes that it is no longer empty.
        pop();
        mark_filled(top());
        break;
      }
      case 'b':
        build();
        break;
      case 'c': {
        std::string_view module = line();
        std::string_view name = line();
        push(global(module, name));
        break;
      }
      case 'd': {
        const std::size_t k = pop_mark();
        const std::uint32_t d = add(kind::dict);
        // Tested before the cut, which removes the items that show whether the dictionary has any.
        if (k < stack_.size()) mark_filled(d);
        cut(k);
        push(d);
        break;
      }
      case 'e':
      case 'u':
      case 0x90: {
        const std::size_t k = pop_mark();
        // Read before the cut for the same reason; an empty batch leaves the container's flag as
        // it was.
        const bool any = k < stack_.size();
        cut(k);
        const std::uint32_t target = below_mark();
        if (any) mark_filled(target);
        break;
      }
      case 'g': {
        auto n = decimal(line());
        if (!n || *n < 0) broken();
        memo_get(static_cast<std::uint64_t>(*n));
        break;
      }
      case 'i': {
        std::string_view module = line();
        std::string_view name = line();
        // INST names its class in the stream, so everything above the mark is an argument.
        const std::uint32_t cls = global(module, name);
        const std::size_t k = pop_mark();
        const std::uint32_t args = tuple(since(k), stack_.end());
        cut(k);
        push(call(cls, args));
        break;
      }
      case 'l':
        cut(pop_mark());
        push(add(kind::other));
        break;
      case 'p': {
        auto n = decimal(line());
        if (!n || *n < 0) broken();
        memo_put(static_cast<std::uint64_t>(*n));
        break;
      }
      case 's': {
        pop();
        pop();
        mark_filled(top());
        break;
      }
      case 't': {
        const std::size_t k = pop_mark();
        // The items are copied into the tuple before the cut takes them off the stack.
        const std::uint32_t t = tuple(since(k), stack_.end());
        cut(k);
        push(t);
        break;
      }
      case 'G': {
        const std::uint64_t bits = [&] {
          // BINFLOAT is big-endian, unlike the other fixed-width numbers, so le cannot read it.
          std::string_view s = take(8);
          std::uint64_t v = 0;
          for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
          return v;
        }();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        push(real(d));
        break;
      }
      case 'J':
        // Goes through 32 bits to recover the sign: FF FF FF FF is read as 4294967295 and becomes
        // -1. The one- and two-byte forms are unsigned.
        push(integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)))));
        break;
      case 'K':
        push(integer(static_cast<std::int64_t>(le(1))));
        break;
      case 'M':
        push(integer(static_cast<std::int64_t>(le(2))));
        break;
      case 'T': {
        const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
        // The length is signed in this opcode, and below zero it is damage.
        if (n < 0) broken();
        push(ascii_text(take(static_cast<std::uint64_t>(n))));
        break;
      }
      case 'U':
        push(ascii_text(take(le(1))));
        break;
      case 'X':
        push(stringish(kind::text, take(le(4))));
        break;
      case '}':
        push(add(kind::dict));
        break;
      case ']':
        // A list's elements are not recorded, only whether it was filled.
        push(add(kind::other));
        break;
      case ')':
        push(tuple({}));
        break;
      case 'h':
        memo_get(le(1));
        break;
      case 'j':
        memo_get(le(4));
        break;
      case 'q':
        memo_put(le(1));
        break;
      case 'r':
        memo_put(le(4));
        break;
      case 'o': {
        const std::size_t k = pop_mark();
        // OBJ keeps its class as the first item above the mark, so at least one item is needed;
        // the arguments begin one place after it.
        if (k >= stack_.size()) broken();
        const std::uint32_t cls = stack_[k];
        const std::uint32_t args = tuple(since(k + 1), stack_.end());
        cut(k);
        push(call(cls, args));
        break;
      }
      case 0x80:
        // The protocol number is skipped, and opcodes of all protocols are accepted whatever it
        // says.
        take(1);
        break;      // PROTO
      case 0x81: {  // NEWOBJ
        const std::uint32_t args = pop(), cls = pop();
        push(call(cls, args));
        break;
      }
      case 0x82:
      case 0x83:
      case 0x84:
        // Extension codes stand for names held in a registry outside the stream, so the type meant
        // cannot be read here.
        fail("不支持扩展注册表引用");
      case 0x85: {
        const std::uint32_t a = pop();
        push(tuple({a}));
        break;
      }
      case 0x86: {
        // The last element is on top, so the pops run backwards and the tuple puts them in order
        // again.
        const std::uint32_t b = pop(), a = pop();
        push(tuple({a, b}));
        break;
      }
      case 0x87: {
        const std::uint32_t c = pop(), b = pop(), a = pop();
        push(tuple({a, b, c}));
        break;
      }
      case 0x88:
        push(boolean(true));
        break;
      case 0x89:
        push(boolean(false));
        break;
      case 0x8a:
        push(long_bytes(take(le(1))));
        break;
      case 0x8b: {
        const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
        // Checked before the cast to unsigned, which would turn a negative length into a huge one.
        if (n < 0) broken();
        push(long_bytes(take(static_cast<std::uint64_t>(n))));
        break;
      }
      case 'B':
        push(stringish(kind::bytes, take(le(4))));
        break;
      case 'C':
        push(stringish(kind::bytes, take(le(1))));
        break;
      case 0x8e:
        push(stringish(kind::bytes, take(le(8))));
        break;
      case 0x8c:
        push(stringish(kind::text, take(le(1))));
        break;
      case 0x8d:
        push(stringish(kind::text, take(le(8))));
        break;
      case 0x8f:
        push(add(kind::other));
        break;  // EMPTY_SET
      case 0x91:
        cut(pop_mark());
        push(add(kind::other));
        break;      // FROZENSET
      case 0x92: {  // NEWOBJ_EX
        // The keyword arguments lie on top and are dropped; call sees only the positional ones.
        pop();
        const std::uint32_t args = pop(), cls = pop();
        push(call(cls, args));
        break;
      }
      case 0x93:
        push(stack_global());
        break;
      case 0x94:
        memo_put(memo_filled_);
        break;  // MEMOIZE
      case 0x95:
        // Only the frame's length is skipped. Its opcodes follow in line and are walked like the
        // others.
        take(8);
        break;  // FRAME
      case 0x96:
        // The contents are passed over unread, after the check that they lie within the data.
        take(le(8));
        push(add(kind::other));
        break;  // BYTEARRAY8
      case 0x97:
        // The contents of such a buffer are handed over beside the stream and cannot be examined
        // here.
        fail("不支持带外缓冲区");
      case 0x98:
        pop();
        push(add(kind::other));
        break;  // READONLY_BUFFER
      default:
        // An unknown opcode ends the walk, since the length of its argument, and so the start of
        // the next opcode, is unknown.
        broken();
    }
    return false;
  }
};

}  // namespace

// Texts in the result may point into `data`, which must therefore outlive it.
pickle_scan scan_pickle(std::string_view data) { return walker(data).run(); }

}  // namespace zx::wire
