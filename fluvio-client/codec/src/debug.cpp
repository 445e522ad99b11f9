#include "fluvio/codec/debug.hpp"

#include "platform/plain_run.hpp"

namespace fluvio::codec {

DebugOut::Builder DebugOut::record(std::string_view name) {
  write(name);
  return Builder(*this, Builder::Kind::Record);
}
DebugOut::Builder DebugOut::tuple(std::string_view name) {
  write(name);
  return Builder(*this, Builder::Kind::Tuple);
}
DebugOut::Builder DebugOut::list() { return Builder(*this, Builder::Kind::List); }
DebugOut::Builder DebugOut::map() { return Builder(*this, Builder::Kind::Map); }

namespace {
std::string_view opener(DebugOut::Builder::Kind k) {
  switch (k) {
    case DebugOut::Builder::Kind::Record: return " {";
    case DebugOut::Builder::Kind::Tuple: return "(";
    case DebugOut::Builder::Kind::List: return "[";
    case DebugOut::Builder::Kind::Map: return "{";
  }
  return "";
}
std::string_view closer(DebugOut::Builder::Kind k) {
  switch (k) {
    case DebugOut::Builder::Kind::Record: return "}";
    case DebugOut::Builder::Kind::Tuple: return ")";
    case DebugOut::Builder::Kind::List: return "]";
    case DebugOut::Builder::Kind::Map: return "}";
  }
  return "";
}
}  // namespace

void DebugOut::Builder::begin_entry() {
  if (!any_) {
    out_.write(opener(kind_));
    if (out_.pretty()) {
      out_.write("\n");
    } else if (kind_ == Kind::Record) {
      out_.write(" ");
    }
  } else if (!out_.pretty()) {
    out_.write(", ");
  }
  any_ = true;
}

void DebugOut::grow(std::size_t more) {
  // A large piece (a record's bytes) is followed by the few lines that close
  // the form: room for those as well, or the first of them would move the
  // whole text once more, to fresh pages twice its size.
  const std::size_t need = out_.size() + more;
  if (more >= kLargePiece) out_.reserve(need + need / 16 + 4096);
}

void DebugOut::write_indented(std::string_view s) {
  for (;;) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out_ += s;
      return;
    }
    out_ += s.substr(0, nl + 1);
    out_.append(4 * depth_, ' ');
    s.remove_prefix(nl + 1);
  }
}

void DebugOut::Builder::open_entry() {
  out_.write("    ");
  ++out_.depth_;
}

void DebugOut::Builder::close_entry() {
  --out_.depth_;
  out_.write(",\n");
}

void DebugOut::Builder::finish() {
  if (!any_) {
    // A record or tuple without fields is its name alone; empty lists and
    // maps keep their brackets.
    if (kind_ == Kind::List) out_.write("[]");
    if (kind_ == Kind::Map) out_.write("{}");
    return;
  }
  if (!out_.pretty() && kind_ == Kind::Record) out_.write(" ");
  out_.write(closer(kind_));
}

void debug_byte_string(DebugOut& out, std::span<const std::uint8_t> bytes) {
  // Printable bytes go a run at a time: a record's megabyte of text is
  // mostly one run. Escapes leave no line feed, so the form goes straight
  // into the output; the hint leaves room for some escaped bytes too.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out.write_in_place(bytes.size() + bytes.size() / 8 + 3, [&](std::string& s) {
    s += "b\"";
    platform::append_escaped<platform::Plain::Ascii>(s, text, [](std::string& s, unsigned char b) {
      switch (b) {
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '\\': s += "\\\\"; break;
        case '"': s += "\\\""; break;
        case 0: s += "\\0"; break;
        default: {
          const char x[] = {'\\', 'x', platform::kLowerHexDigits[b >> 4],
                            platform::kLowerHexDigits[b & 15]};
          s.append(x, sizeof x);
        }
      }
    });
    s += '"';
  });
}

}  // namespace fluvio::codec
