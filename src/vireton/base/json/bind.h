#pragma once
// One binding per record: each member's name, presence rule and member
// pointer, written once, from which the strict reader (object and array
// forms), the compact and pretty writers and the member lookup all follow.
//
//   struct Usage { std::uint64_t input_tokens = 0; std::optional<std::string> note; };
//   // In Usage's namespace, found by argument-dependent lookup:
//   inline const auto& json_binding(std::type_identity<Usage>) {
//     static constexpr auto binding = json::record(
//         "struct Usage",
//         json::member("input_tokens", &Usage::input_tokens),
//         json::member("note", &Usage::note));   // std::optional: null reads as absent
//     return binding;
//   }
//
//   Usage u = json::read<Usage>(value);                 // "missing field `input_tokens`"
//   Usage t = json::read_text(line, json::read<Usage>); // "... at line 1 column 1"
//   json::write(writer, u);                             // {"input_tokens":5,"note":null}
//
// The binding's order is the written order and the array form's order, so
// a member is added or moved in one place. A record is read into a
// default-initialised struct, so a member left off keeps its default member
// initialiser: give every scalar member one. The reading rules and failure
// texts are read_record's (read.h). Members are written in order, every one
// of them, an absent optional as null.
//
// Bound member types: std::string, bool, the integer widths (unsigned ones
// read as "u8"…"u64"), double, float, nlohmann::json (the generic value),
// json::Boxed (the same, boxed), json::Value, std::optional, std::vector,
// std::set and std::map keyed by strings of those, and any type with a
// json_binding: a record (above), an enumeration of unit variants
// (json::unit_enum), a tagged enumeration held in a std::variant
// (json::tagged), or a type with its own reader and writer (json::codec).
//
// A binding in a header lets every room compose the record; its readers and
// writers are instantiated where they are called.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/boxed.h"
#include "vireton/base/json/cursor.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/value.h"
#include "vireton/base/json/write.h"

namespace vireton::json {

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsSet : std::false_type {};
template <typename T>
struct IsSet<std::set<T>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
inline constexpr bool kUnbound = false;

template <typename T>
struct IsCodec : std::false_type {};

// to_generic(v) as T, the generic type: spelled through T so that this
// header needs only that type's declaration.
template <typename T, typename V>
T to_generic_as(const V& v) {
  return to_generic(v);
}

}  // namespace detail

// ---- Records ----

template <typename R, typename M>
struct MemberBinding {
  std::string_view name;
  M R::*pointer;
  Presence presence;
};

// A member; a std::optional one is Presence::optional unless told.
template <typename R, typename M>
constexpr MemberBinding<R, M> member(std::string_view name, M R::*pointer) {
  return {name, pointer, detail::IsOptional<M>::value ? Presence::optional : Presence::required};
}
template <typename R, typename M>
constexpr MemberBinding<R, M> member(std::string_view name, M R::*pointer, Presence presence) {
  return {name, pointer, presence};
}

// What a record is called in failures and how its array form behaves.
struct RecordForm {
  std::string_view expectation;  // "struct Usage", "struct variant Event::Created"
  bool array_form = true;        // false: an array is "invalid type: sequence, ..."
  Surplus surplus = Surplus::in_sequence;
};

template <typename R, typename... M>
struct RecordBinding {
  RecordForm form;
  std::tuple<MemberBinding<R, M>...> members;
  std::array<Field, sizeof...(M)> fields;  // the same names and rules, for read_record

  constexpr RecordShape shape() const {
    return {.expectation = form.expectation,
            .fields = fields,
            .array_form = form.array_form,
            .surplus = form.surplus};
  }
  // The member's place in the binding, or nothing, compared byte for byte.
  constexpr std::optional<std::size_t> find(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) return i;
    }
    return std::nullopt;
  }
};

template <typename R, typename... M>
constexpr RecordBinding<R, M...> record(RecordForm form, MemberBinding<R, M>... members) {
  return {form, {members...}, {Field{members.name, members.presence}...}};
}
template <typename R, typename... M>
constexpr RecordBinding<R, M...> record(std::string_view expectation,
                                        MemberBinding<R, M>... members) {
  return record<R, M...>(RecordForm{.expectation = expectation}, members...);
}

// ---- Enumerations of unit variants ----

// Read as json::read_unit_enum reads; written as the variant's name. The
// enumerators are 0…N-1 in the order of `names`.
struct UnitEnumBinding {
  std::span<const std::string_view> names;
  bool allow_empty_object = false;  // also accept {"name": {}}
};
constexpr UnitEnumBinding unit_enum(std::span<const std::string_view> names,
                                    bool allow_empty_object = false) {
  return {names, allow_empty_object};
}

// ---- Internally tagged enumerations held in a std::variant ----

// The alternatives stand in the order of shape.variants, each a bound
// record: the tag member first, then the alternative's members.
struct TaggedBinding {
  TaggedShape shape;
};
constexpr TaggedBinding tagged(TaggedShape shape) { return {shape}; }

// ---- Types with a reader and writer of their own ----

// For a form the kit does not derive (an externally tagged enumeration
// with a payload, a record whose array form is read its own way); the
// records holding it are still bound as above.
template <typename T>
struct CodecBinding {
  T (*read)(const Value&);
  void (*write)(Writer&, const T&);
};
namespace detail {
template <typename T>
struct IsCodec<CodecBinding<T>> : std::true_type {};
}  // namespace detail

template <typename T>
constexpr CodecBinding<T> codec(T (*read)(const Value&), void (*write)(Writer&, const T&)) {
  return {read, write};
}

// ---- Reading and writing ----

template <typename T>
concept Bound = requires {
  json_binding(std::type_identity<T>{});
};

template <typename T>
T read(const Value& v);
template <typename T>
void write(Writer& w, const T& x);

namespace detail {

template <std::size_t I, typename R, typename... M>
void read_member(const RecordBinding<R, M...>& b, const Value& x, R& out) {
  using Member = std::tuple_element_t<I, std::tuple<M...>>;
  out.*(std::get<I>(b.members).pointer) = read<Member>(x);
}

// Picks the member by its place; the compiler turns the chain into a
// switch, so each member's reader can be inlined.
template <typename R, typename... M, std::size_t... I>
void read_member_at(const RecordBinding<R, M...>& b, std::size_t field, const Value& x, R& out,
                    std::index_sequence<I...>) {
  (void)((field == I && (read_member<I>(b, x, out), true)) || ...);
}

}  // namespace detail

// Reads a bound record's members into `out`, which holds the defaults of
// members left off; members the binding does not name go to `other`.
template <typename R, typename... M>
void read_fields(const Value& v, const RecordBinding<R, M...>& b, R& out) {
  read_record(v, b.shape(), [&](std::size_t field, const Value& x) {
    detail::read_member_at(b, field, x, out, std::index_sequence_for<M...>{});
  });
}
template <typename R, typename... M>
void read_fields(const Value& v, const RecordBinding<R, M...>& b, R& out, OtherMember other) {
  read_record(
      v, b.shape(),
      [&](std::size_t field, const Value& x) {
        detail::read_member_at(b, field, x, out, std::index_sequence_for<M...>{});
      },
      other);
}
// The members that followed a tag.
template <typename R, typename... M>
void read_fields(const TaggedRest& rest, const RecordBinding<R, M...>& b, R& out) {
  read_record(rest, b.shape(), [&](std::size_t field, const Value& x) {
    detail::read_member_at(b, field, x, out, std::index_sequence_for<M...>{});
  });
}

// Writes a bound record's members, in order, into the open object.
template <typename R, typename... M>
void write_fields(Writer& w, const RecordBinding<R, M...>& b, const R& r) {
  std::apply([&](const auto&... m) { ((w.key(m.name), write(w, r.*(m.pointer))), ...); },
             b.members);
}
template <Bound R>
void write_fields(Writer& w, const R& r) {
  write_fields(w, json_binding(std::type_identity<R>{}), r);
}

namespace detail {

template <typename Variant, std::size_t I>
Variant read_alternative_at(const TaggedRest& rest) {
  using A = std::variant_alternative_t<I, Variant>;
  A out;  // default member initializers only: no zeroing pass first
  read_fields(rest, json_binding(std::type_identity<A>{}), out);
  return out;
}

template <typename Variant, std::size_t... I>
Variant read_tagged_value(const Tagged& t, std::index_sequence<I...>) {
  using Reader = Variant (*)(const TaggedRest&);
  static constexpr Reader kReaders[] = {&read_alternative_at<Variant, I>...};
  return kReaders[t.variant](t.rest);
}

template <typename T, typename B>
T read_bound(const Value& v, const B& b) {
  if constexpr (IsCodec<B>::value) {
    return b.read(v);
  } else if constexpr (std::is_same_v<B, UnitEnumBinding>) {
    return static_cast<T>(read_unit_enum(v, b.names, b.allow_empty_object));
  } else if constexpr (std::is_same_v<B, TaggedBinding>) {
    return read_tagged_value<T>(read_tagged(v, b.shape),
                                std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    T out;  // default member initializers only: no zeroing pass first
    read_fields(v, b, out);
    return out;
  }
}

}  // namespace detail

// A tagged enumeration's value from a tag already read (a tag among
// members gathered by the caller, as a flattened record does).
template <typename Variant>
Variant read_alternative(const Tagged& t) {
  return detail::read_tagged_value<Variant>(
      t, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Writes the tag member and the alternative's members into the open object.
template <typename Variant>
void write_alternative(Writer& w, const TaggedShape& shape, const Variant& v) {
  w.key(shape.tag).string(shape.variants[v.index()]);
  std::visit([&](const auto& a) { write_fields(w, a); }, v);
}

// The value of a bound type, with read_record's failure texts.
template <typename T>
T read(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return read_u8(v);
    if constexpr (sizeof(T) == 2) return read_u16(v);
    if constexpr (sizeof(T) == 4) return read_u32(v);
    if constexpr (sizeof(T) == 8) return read_u64(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return detail::to_generic_as<T>(v);
  } else if constexpr (std::is_same_v<T, Boxed>) {
    return read_boxed(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) return T();
    return T(read<typename T::value_type>(v));
  } else if constexpr (detail::IsVector<T>::value) {
    return read_list(v, read<typename T::value_type>);
  } else if constexpr (detail::IsSet<T>::value) {
    T out;
    for (const Value& e : sequence_ref(v)) out.insert(read<typename T::value_type>(e));
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    return read_map(v, read<typename T::mapped_type>);
  } else if constexpr (Bound<T>) {
    return detail::read_bound<T>(v, json_binding(std::type_identity<T>{}));
  } else {
    static_assert(detail::kUnbound<T>, "no JSON binding for this type");
  }
}

// Writes a bound value in the writer's style.
template <typename T>
void write(Writer& w, const T& x) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(x);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.u64(x);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(x);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(x);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(x);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.generic(x);
  } else if constexpr (std::is_same_v<T, Boxed>) {
    write_boxed(w, x);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(x);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (x) {
      write(w, *x);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value || detail::IsSet<T>::value) {
    w.begin_array();
    for (const auto& e : x) write(w, e);
    w.end_array();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [key, value] : x) {
      w.key(key);
      write(w, value);
    }
    w.end_object();
  } else if constexpr (Bound<T>) {
    const auto& b = json_binding(std::type_identity<T>{});
    using B = std::remove_cvref_t<decltype(b)>;
    if constexpr (detail::IsCodec<B>::value) {
      b.write(w, x);
    } else if constexpr (std::is_same_v<B, UnitEnumBinding>) {
      w.string(b.names[static_cast<std::size_t>(x)]);
    } else if constexpr (std::is_same_v<B, TaggedBinding>) {
      w.begin_object();
      write_alternative(w, b.shape, x);
      w.end_object();
    } else {
      w.begin_object();
      write_fields(w, b, x);
      w.end_object();
    }
  } else {
    static_assert(detail::kUnbound<T>, "no JSON binding for this type");
  }
}

// ---- Reading straight from the text ----
//
// The same values as read<T>(parse(text)), without building the tree: each
// member is read from a Cursor into its place. Only the success path is
// walked this way; on any fault the text is read again through parse() and
// read<T>, so every failure keeps the text and position read_text gives.

// Reads the next value into `out`, which holds its type's default value.
template <typename T>
void read_into(Cursor& c, T& out);

namespace detail {

constexpr bool null_reads_as_absent(Presence p) {
  return p == Presence::optional || p == Presence::optional_defaulted;
}
constexpr bool may_be_left_out(Presence p) {
  return p == Presence::defaulted || p == Presence::optional_defaulted;
}

template <std::size_t I, typename R, typename... M>
void read_member_into(const RecordBinding<R, M...>& b, Cursor& c, R& out) {
  read_into(c, out.*(std::get<I>(b.members).pointer));
}

template <typename R, typename... M, std::size_t... I>
void read_member_into_at(const RecordBinding<R, M...>& b, std::size_t field, Cursor& c, R& out,
                         std::index_sequence<I...>) {
  (void)((field == I && (read_member_into<I>(b, c, out), true)) || ...);
}

}  // namespace detail

// A bound record's members read one by one from a cursor standing in its
// object, with read_record's rules (a repeated member, a missing required
// one, null for an optional one), for a reader that walks the object itself
// (a record whose members share an object with another's):
//
//   json::MembersReader head(json_binding(std::type_identity<Envelope>{}), out);
//   while (c.next_member(name)) if (!head.member(c, name)) other(c, name);
//   head.finish(c);
//
// Every fault is reported by Cursor::mismatch().
template <typename R, typename... M>
class MembersReader {
 public:
  MembersReader(const RecordBinding<R, M...>& b, R& out) : b_(b), out_(out) {}

  // Reads the member named `name` from `c`; false (the value left unread)
  // when the binding does not name it.
  bool member(Cursor& c, std::string_view name) {
    constexpr std::size_t n = sizeof...(M);
    // Members are mostly written in binding order: try the next one first.
    std::size_t i = n;
    if (next_ < n && b_.fields[next_].name == name) {
      i = next_;
    } else if (const auto found = b_.find(name)) {
      i = *found;
    }
    if (i == n) return false;
    if (seen_.test(i)) c.mismatch();
    seen_.set(i);
    next_ = i + 1;
    if (detail::null_reads_as_absent(b_.fields[i].presence) && c.peek() == Kind::null) {
      c.null();
    } else {
      detail::read_member_into_at(b_, i, c, out_, std::index_sequence_for<M...>{});
    }
    return true;
  }

  // Every required member was met.
  void finish(const Cursor& c) const {
    for (std::size_t i = 0; i < sizeof...(M); ++i) {
      if (!seen_.test(i) && b_.fields[i].presence == Presence::required) c.mismatch();
    }
  }

 private:
  const RecordBinding<R, M...>& b_;
  R& out_;
  std::bitset<sizeof...(M)> seen_;
  std::size_t next_ = 0;
};

namespace detail {

template <typename R, typename... M>
void read_fields_into(Cursor& c, const RecordBinding<R, M...>& b, R& out) {
  constexpr std::size_t n = sizeof...(M);
  const Kind kind = c.peek();
  if (kind == Kind::object) {
    c.begin_object();
    MembersReader<R, M...> members(b, out);
    std::string_view name;
    while (c.next_member(name)) {
      if (!members.member(c, name)) c.skip();
    }
    members.finish(c);
  } else if (kind == Kind::array && b.form.array_form) {
    c.begin_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (!c.next_element()) {
        for (std::size_t j = i; j < n; ++j) {
          if (!may_be_left_out(b.fields[j].presence)) c.mismatch();
        }
        return;
      }
      if (null_reads_as_absent(b.fields[i].presence) && c.peek() == Kind::null) {
        c.null();
        continue;
      }
      read_member_into_at(b, i, c, out, std::index_sequence_for<M...>{});
    }
    if (c.next_element()) c.mismatch();
  } else {
    c.mismatch();
  }
}

template <typename T, typename B>
void read_bound_into(Cursor& c, const B& b, T& out) {
  if constexpr (IsCodec<B>::value) {
    out = b.read(c.value());
  } else if constexpr (std::is_same_v<B, UnitEnumBinding>) {
    if (c.peek() == Kind::string) {
      const std::string_view name = c.string_view();
      for (std::size_t i = 0; i < b.names.size(); ++i) {
        if (b.names[i] == name) {
          out = static_cast<T>(i);
          return;
        }
      }
      c.mismatch();
    }
    out = static_cast<T>(read_unit_enum(c.value(), b.names, b.allow_empty_object));
  } else if constexpr (std::is_same_v<B, TaggedBinding>) {
    out = read<T>(c.value());
  } else {
    read_fields_into(c, b, out);
  }
}

}  // namespace detail

template <typename T>
void read_into(Cursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    c.string(out);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    out = read<T>(c.scalar());
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, Boxed> ||
                       std::is_same_v<T, Value>) {
    out = read<T>(c.value());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (c.peek() == Kind::null) {
      c.null();
      out.reset();
    } else {
      out.emplace();
      read_into(c, *out);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    c.begin_array();
    out.clear();
    while (c.next_element()) {
      if constexpr (std::is_same_v<T, std::vector<bool>>) {
        bool e = false;
        read_into(c, e);
        out.push_back(e);
      } else {
        read_into(c, out.emplace_back());
      }
    }
  } else if constexpr (detail::IsSet<T>::value) {
    c.begin_array();
    out.clear();
    while (c.next_element()) {
      typename T::value_type e{};
      read_into(c, e);
      out.insert(out.end(), std::move(e));  // the hint holds when the text is sorted
    }
  } else if constexpr (detail::IsStringMap<T>::value) {
    c.begin_object();
    out.clear();
    std::string_view name;
    while (c.next_member(name)) {
      // The name may stand in the cursor's buffer: copied before the value.
      if (out.empty() || out.rbegin()->first < name) {
        auto at = out.emplace_hint(out.end(), std::piecewise_construct,
                                   std::forward_as_tuple(name), std::tuple<>());
        read_into(c, at->second);
      } else {
        std::string key(name);
        typename T::mapped_type value{};
        read_into(c, value);
        out.insert_or_assign(std::move(key), std::move(value));
      }
    }
  } else if constexpr (Bound<T>) {
    detail::read_bound_into(c, json_binding(std::type_identity<T>{}), out);
  } else {
    static_assert(detail::kUnbound<T>, "no JSON binding for this type");
  }
}

// T read from `text` (one value, then only whitespace), as
// read_text(text, read<T>, options) reads it, failures included.
template <typename T>
T read_text_as(std::string_view text, const ParseOptions& options = {}) {
  {
    T out;
    try {
      Cursor c(text, options);
      read_into(c, out);
      c.finish();
      return out;
    } catch (const Error&) {
      // Read again below: the tree's reader words the first fault.
    }
  }
  return read_text(text, read<T>, options);
}

}  // namespace vireton::json
