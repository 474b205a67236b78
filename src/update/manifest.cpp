// Release manifest: JSON decoding with the reader's rules, fetching and address resolution.
#include "update/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "update/json_error.h"
#include "update/publication.h"

namespace update {

namespace {

using Json = nlohmann::ordered_json;  // document order decides between duplicate names

// Deeper documents are refused before they are built: nothing a manifest holds
// nests this far, and the reader's own recursion stays bounded.
constexpr int kMaxDepth = 64;

// Builds the document like nlohmann's own DOM reader, but bounds the nesting depth
// and keeps the reader's message instead of throwing.
class BoundedReader {
 public:
  // false turns off the DOM parser's own exceptions; errors reach the caller only as a false
  // return.
  explicit BoundedReader(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // enter() runs before the container is opened, so the 65th nested object or array stops the
  // parse and the DOM never holds it.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  // Closing pairs with opening: for "[[1]]" the depth goes 1, 2, 1, 0.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Returning false ends sax_parse; the library's English text is kept in German wording through
  // jsonErrorText.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = jsonErrorText(ex.what());
    return false;
  }

  // Empty when the parse stopped without either message being set; parseManifest then reports
  // "ungültiges JSON".
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = fmt::format("JSON ist tiefer als {} Ebenen verschachtelt", kMaxDepth);
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::string error_;
};

// Any type not listed, null included, is named "null".
std::string_view typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "Objekt";
    case Json::value_t::array:
      return "Liste";
    case Json::value_t::string:
      return "Text";
    case Json::value_t::boolean:
      return "Wahrheitswert";
    case Json::value_t::number_float:
      return "Zahl mit Nachkommastellen";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "Ganzzahl";
    default:
      return "null";
  }
}

// Gives "<found type> für <quoted path> statt <wanted type>", for example "Text für … statt
// Ganzzahl" when a number was written in quotes.
base::Error wrongType(std::string_view path, const Json& v, std::string_view want) {
  return base::Error(fmt::format("{} für {} statt {}", typeName(v), base::quoteShort(path), want));
}

// Each member of `obj` whose name matches one of the known names (in any letter
// case) goes to `visit`; null members count as absent. Members come in document
// order, so a later duplicate overrides an earlier one.
template <class Visit>
base::Error members(const Json& obj, std::string_view path, std::initializer_list<std::string_view> known,
                    Visit visit) {
  // A null object counts as absent: no error, and the target keeps its values.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return wrongType(path, obj, "Objekt");
  for (const auto& [name, value] : obj.items()) {
    if (value.is_null()) continue;
    for (auto k : known) {
      // visit receives the known spelling k, not the name as written, so the callbacks compare
      // only against lower-case names.
      if (base::equalsIgnoringCase(name, k)) {
        // The first error ends the walk; members visited before it have already been written.
        if (auto err = visit(k, value)) return err;
        break;
      }
    }
  }
  return {};
}

base::Error readString(const Json& v, std::string_view path, std::string& out) {
  if (!v.is_string()) return wrongType(path, v, "Text");
  out = v.get<std::string>();
  return {};
}

base::Error readInt64(const Json& v, std::string_view path, std::int64_t& out) {
  // The library counts unsigned values as integers too, so those are excluded here and
  // range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  // Non-negative values arrive as unsigned; those up to 9223372036854775807 fit, and one more is
  // refused as too large.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number_unsigned()) return base::Error(fmt::format("Zahl für {} ist zu groß", base::quoteShort(path)));
  // Reached for floats, strings and the other types; 1.0 is a "Zahl mit Nachkommastellen", not a
  // Ganzzahl.
  return wrongType(path, v, "Ganzzahl");
}

base::Error readIndex(const Json& v, const std::string& path, ArtifactIndex& index) {
  if (!v.is_object()) return wrongType(path, v, "Objekt");
  return members(v, path, {"url", "sha256", "size"}, [&](std::string_view k, const Json& m) {
    auto p = path + "." + std::string(k);
    if (k == "url") return readString(m, p, index.URL);
    if (k == "sha256") return readString(m, p, index.SHA256);
    // Only "size" is left among the known names.
    return readInt64(m, p, index.Size);
  });
}

base::Error readArtifact(const Json& v, const std::string& path, Artifact& a) {
  return members(v, path, {"url", "sha256", "size", "executable", "format", "index"},
                 [&](std::string_view k, const Json& m) {
                   auto p = path + "." + std::string(k);
                   if (k == "url") return readString(m, p, a.URL);
                   if (k == "sha256") return readString(m, p, a.SHA256);
                   if (k == "size") return readInt64(m, p, a.Size);
                   if (k == "executable") return readString(m, p, a.Executable);
                   // emplace replaces any earlier index, so a later duplicate "index" starts empty
                   // instead of merging.
                   if (k == "index") return readIndex(m, p, a.Index.emplace());
                   // Only "format" is left.
                   return readString(m, p, a.Format);
                 });
}

// Platform keys are stored as written, with no case folding; a null artifact stores an empty
// Artifact.
base::Error readArtifacts(const Json& v, const std::string& path, std::map<std::string, Artifact>& out) {
  if (!v.is_object()) return wrongType(path, v, "Objekt");
  for (const auto& [key, value] : v.items()) {
    Artifact a;
    if (auto err = readArtifact(value, path + "." + key, a)) return err;
    out[key] = std::move(a);
  }
  return {};
}

base::Error readRelease(const Json& v, const std::string& path, Release& r) {
  return members(v, path, {"desktop", "version", "artifacts", "downloads"}, [&](std::string_view k, const Json& m) {
    auto p = path + "." + std::string(k);
    if (k == "desktop") {
      // Read into a separate object and assigned only on success, so a failing desktop section
      // leaves r.Desktop as it was.
      auto desktop = std::make_shared<Release>();
      if (!m.is_object()) return wrongType(p, m, "Objekt");
      if (auto err = readRelease(m, p, *desktop)) return err;
      r.Desktop = std::move(desktop);
      return base::Error();
    }
    if (k == "version") return readString(m, p, r.Version);
    // Any remaining name is "downloads"; the map is cleared so that a later duplicate replaces the
    // earlier entries instead of adding to them.
    auto& map = k == "artifacts" ? r.Artifacts : r.Downloads;
    map.clear();
    return readArtifacts(m, p, map);
  });
}

// Collects the body up to the manifest limit; the transfer stops there.
class ManifestBody : public ResponseHandler {
 public:
  // The response is stored before the status check, so FetchManifest can report a non-200 status
  // from it.
  base::Error onResponse(const Response& r) override {
    response = r;
    if (r.status != 200) return kStop;
    return {};
  }
  base::Error onBody(std::string_view chunk) override {
    // The body never grows past kManifestLimit, so the subtraction cannot wrap. With 10 bytes of
    // room, a 10-byte chunk is appended whole and still sets full.
    std::size_t room = kManifestLimit - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() >= room) {
      full = true;  // whatever follows is never read
      return kStop;
    }
    return {};
  }

  std::optional<Response> response;
  std::string body;
  bool full = false;

 private:
  // Used only to stop the transfer; FetchManifest ignores it when the status is not 200 or the
  // body is full.
  inline static const base::Error kStop{"Manifest-Übertragung beendet"};
};

}  // namespace

// An exact key lookup that needs URL and SHA256; a Size of zero is still accepted.
base::Result<Artifact> Release::ArtifactFor(std::string_view platformKey) const {
  auto it = Artifacts.find(std::string(platformKey));
  if (it == Artifacts.end()) {
    return base::fail(base::Error(fmt::format("kein Artefakt für Plattform {}", base::quoteShort(platformKey))));
  }
  if (it->second.URL.empty() || it->second.SHA256.empty()) {
    return base::fail(base::Error(fmt::format("Artefakt für {} ist unvollständig", base::quoteShort(platformKey))));
  }
  return it->second;
}

base::Result<Manifest> parseManifest(std::string_view body) {
  Json doc;
  BoundedReader reader(doc);
  // strict = false: the first JSON value is the manifest, anything after it is ignored.
  const bool ok = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, false);
  // The text set by BoundedReader is preferred over the generic one.
  if (!ok) return base::fail(base::Error(reader.error().empty() ? "ungültiges JSON" : reader.error()));

  Manifest m;
  auto read = [&](std::string_view k, const Json& v) {
    if (k == "schema_version") return readInt64(v, "schema_version", m.SchemaVersion);
    if (k == "published") {
      if (auto e = readString(v, "published", m.Published)) return e;
      // The text is stored before it is checked, but the whole manifest fails if the check refuses
      // it.
      return checkPublicationTime(m.Published);
    }
    if (k == "launcher") {
      // Reset so that a duplicate "launcher" replaces the earlier one instead of merging with it.
      m.Launcher = Release{};
      return readRelease(v, "launcher", m.Launcher);
    }
    // Only "client" is left.
    m.Client = Release{};
    return readRelease(v, "client", m.Client);
  };
  // A top-level null yields a Manifest with default values; any other non-object is refused with
  // the path "manifest".
  auto err = members(doc, "manifest", {"schema_version", "published", "launcher", "client"}, read);
  if (err) return base::fail(err);
  return m;
}

base::Error resolveReleaseURLs(Release& release, const Url& base) {
  auto notHTTP = [](const std::string& key, std::string_view scheme) {
    return base::Error(
        fmt::format("URL für {} verwendet {} statt HTTP(S)", base::quoteShort(key), base::quoteShort(scheme)));
  };
  auto resolve = [&](const std::string& key, std::string& url) {
    // Decided on the address as written: the URL library refuses some schemes
    // with its own text and reads others differently.
    const auto form = addressForm(url);
    // A relative address has no scheme and passes this check to be resolved against base.
    if (!form.scheme.empty() && form.scheme != "https" && form.scheme != "http") return notHTTP(key, form.scheme);
    auto resolved = base.resolve(url);
    if (!resolved) return base::Error::wrap(fmt::format("URL für {}", base::quoteShort(key)), resolved.error());
    // Checked again after resolving, because the result takes the scheme of base when the address
    // has none.
    if (resolved->scheme() != "https" && resolved->scheme() != "http") return notHTTP(key, resolved->scheme());
    // Rewritten in place; entries rewritten before a later error keep their new text.
    url = resolved->text();
    return base::Error();
  };
  for (auto* map : {&release.Artifacts, &release.Downloads}) {
    for (auto& [key, artifact] : *map) {
      if (auto err = resolve(key, artifact.URL)) return err;
      if (!artifact.Index) continue;
      // Errors here name the key with ".index" appended, for example "darwin.index".
      if (auto err = resolve(key + ".index", artifact.Index->URL)) return err;
    }
  }
  return {};
}

base::Result<Manifest> FetchManifest(const base::Context& ctx, HttpClient& http, std::string_view url,
                                     const ManifestBytesCheck& check) {
  auto request = Request::get(url);
  if (!request) return base::fail(base::Error::wrap("Manifest-Anfrage erstellen", request.error()));

  ManifestBody body;
  auto err = http.send(ctx, *request, body);
  // No response at all means the transfer failed before the headers arrived.
  if (!body.response) {
    return base::fail(base::Error::wrap("Manifest laden", err ? err : base::Error("keine Antwort")));
  }
  if (body.response->status != 200) {
    return base::fail(base::Error::wrap("Manifest laden", statusError(*body.response)));
  }
  // When full is set, err is the handler's own stop and the cut body is still checked and parsed.
  if (err && !body.full) return base::fail(base::Error::wrap("Manifest lesen", err));
  // The check sees the raw bytes and the response URL before any parsing.
  if (check) {
    if (auto refused = check(body.body, body.response->url)) return base::fail(refused);
  }

  auto parsed = parseManifest(body.body);
  if (!parsed) return base::fail(base::Error::wrap("Manifest lesen", parsed.error()));
  Manifest m = std::move(*parsed);
  // Only schema version 1 is read any further.
  if (m.SchemaVersion != 1) {
    return base::fail(base::Error(fmt::format("nicht unterstützte Manifest-Version {}", m.SchemaVersion)));
  }

  // Relative addresses resolve against the URL the response came from.
  const Url& base = body.response->url;
  if (auto e = resolveReleaseURLs(m.Launcher, base)) return base::fail(base::Error::wrap("Launcher-Artefakte", e));
  if (auto e = resolveReleaseURLs(m.Client, base)) return base::fail(base::Error::wrap("Client-Artefakte", e));
  if (m.Launcher.Desktop) {
    // Desktop holds a const Release, so the URLs are resolved in a copy and a new shared object
    // replaces the old one.
    Release desktop = *m.Launcher.Desktop;
    if (auto e = resolveReleaseURLs(desktop, base)) {
      return base::fail(base::Error::wrap("Desktop-Launcher-Artefakte", e));
    }
    m.Launcher.Desktop = std::make_shared<const Release>(std::move(desktop));
  }
  return m;
}

}  // namespace update
