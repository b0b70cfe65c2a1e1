#include "documents/xml.hpp"

#include <expat.h>

#include <optional>

#include <fmt/format.h>

namespace pellix::documents {

// Element names arrive as "namespace\nlocal": a line feed cannot survive in
// a namespace name (attribute values are normalised), so it never splits one.
constexpr char kSeparator = '\n';

struct XmlParser::State {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  const Limits* limits = nullptr;
  const Deadline* deadline = nullptr;
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::optional<XmlError> stopped;  // why we stopped the parser ourselves
  bool failed = false;

  void stop(XmlError error) {
    if (!stopped) stopped = std::move(error);
    XML_StopParser(parser, XML_FALSE);
  }
};

namespace {

std::pair<std::string_view, std::string_view> split(const XML_Char* name) {
  std::string_view full(name);
  const auto at = full.find(kSeparator);
  if (at == std::string_view::npos) return {{}, full};
  return {full.substr(0, at), full.substr(at + 1)};
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* s = static_cast<XmlParser::State*>(data);
  if (s->stopped) return;
  if (++s->depth > s->limits->max_xml_depth) {
    s->stop({true, fmt::format("XML nesting deeper than the limit of {} levels", s->limits->max_xml_depth)});
    return;
  }
  if ((++s->elements & 0x3ff) == 0 && s->deadline->expired()) {
    s->stop({true, s->deadline->message()});
    return;
  }
  auto [ns, local] = split(name);
  s->handler->start(ns, local, XmlAttributes(attributes));
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<XmlParser::State*>(data);
  if (s->stopped) return;
  --s->depth;
  auto [ns, local] = split(name);
  s->handler->end(ns, local);
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto* s = static_cast<XmlParser::State*>(data);
  if (s->stopped) return;
  s->handler->text(std::string_view(text, static_cast<std::size_t>(length)));
}

void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                            const XML_Char*, const XML_Char*) {
  static_cast<XmlParser::State*>(data)->stop({false, "XML declares entities, which are refused"});
}

}  // namespace

XmlParser::XmlParser(XmlHandler& handler, const Limits& limits, const Deadline& deadline) : state_(new State) {
  state_->handler = &handler;
  state_->limits = &limits;
  state_->deadline = &deadline;
  state_->parser = XML_ParserCreateNS(nullptr, kSeparator);
  if (!state_->parser) return;
  XML_SetUserData(state_->parser, state_);
  XML_SetElementHandler(state_->parser, on_start, on_end);
  XML_SetCharacterDataHandler(state_->parser, on_text);
  XML_SetEntityDeclHandler(state_->parser, on_entity_decl);
  XML_SetParamEntityParsing(state_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlParser::~XmlParser() {
  if (state_->parser) XML_ParserFree(state_->parser);
  delete state_;
}

std::expected<void, XmlError> XmlParser::feed(std::string_view piece, bool last) {
  if (!state_->parser) return std::unexpected(XmlError{false, "could not start the XML parser"});
  if (state_->stopped) return std::unexpected(*state_->stopped);
  if (state_->failed) return std::unexpected(XmlError{false, "XML parser already failed"});
  // expat takes an int length: hand larger pieces over in parts.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  do {
    const std::size_t n = std::min(piece.size(), kMaxPiece);
    const bool final_part = last && n == piece.size();
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the length goes beside the bytes.
    const auto status = XML_Parse(state_->parser, piece.data(), static_cast<int>(n), final_part ? XML_TRUE : XML_FALSE);
    if (state_->stopped) return std::unexpected(*state_->stopped);
    if (status != XML_STATUS_OK) {
      state_->failed = true;
      const auto code = XML_GetErrorCode(state_->parser);
      return std::unexpected(
          XmlError{false, fmt::format("XML error at line {}, column {}: {}", XML_GetCurrentLineNumber(state_->parser),
                                      XML_GetCurrentColumnNumber(state_->parser), XML_ErrorString(code))});
    }
    piece.remove_prefix(n);
  } while (!piece.empty());
  return {};
}

std::expected<void, XmlError> parse_xml(std::string_view text, XmlHandler& handler, const Limits& limits,
                                        const Deadline& deadline) {
  XmlParser parser(handler, limits, deadline);
  return parser.feed(text, true);
}

}  // namespace pellix::documents
