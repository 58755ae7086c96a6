/*
 * Turns the text a user enters into a GitHub download target and, once the download is there,
 * makes it a registered source. prepare_github parses the text and works out the id, archive
 * address and folders; the caller then fills staging_dir, and register_github_source moves that
 * folder into the cache, reads it and updates the saved list. The GithubTarget carries everything
 * between the two steps, so it must be passed on unchanged.
 */
#include <system_error>

#include "agent_instructions/marketplace_sources.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::marketplace::sources {

namespace fs = std::filesystem;

namespace {

// Removes repeated endings too, so "r.git.git" becomes "r". The suffix must not be empty, since an
// empty one would match forever.
void strip_suffixes(std::string& text, std::string_view suffix) {
    while (text.size() >= suffix.size() && text.ends_with(suffix)) text.erase(text.size() - suffix.size());
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and empty text gives one empty piece, so
// the result is never empty.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto slash = text.find('/', start);
        out.emplace_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = platform::text::decode_char(text, i);
        if (platform::text::is_white_space(cp)) return true;
        i += len;
    }
    return false;
}

// Each "/"-separated piece of the reference percent-encoded beyond the unreserved characters,
// so "#", "?" and "%" in a branch name reach the archive service as part of the name.
std::string encode_reference(std::string_view reference) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : reference) {
        // Without the cast a byte above 0x7F could be negative and index outside kHex. As an
        // example, "#" is 0x23 and becomes "%23".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

// prepare_github puts owner and repo into the archive address without encoding, so this check must
// not admit "/", "%", "?" or "#".
bool github_part(std::string_view text) {
    if (text.empty() || text.size() > 100 || text == "." || text == "..") return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<GithubRepo> parse_github(std::string_view input, const GithubSettings& settings) {
    std::string text(platform::text::trim(input));
    while (text.ends_with('/')) text.pop_back();
    const std::string& host = settings.web_host;
    for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/", "git@" + host + ":", host + "/"}) {
        if (text.starts_with(prefix)) {
            text.erase(0, prefix.size());
            break;
        }
    }
    strip_suffixes(text, ".git");
    std::vector<std::string> pieces = split(text);
    if (pieces.size() < 2) return std::nullopt;
    GithubRepo repo{pieces[0], pieces[1], std::nullopt};
    // The suffix can also sit before a branch, as in "o/r.git/tree/main", where the strip at the
    // end of the text did not reach it.
    strip_suffixes(repo.repo, ".git");
    if (pieces.size() > 2) {
        // "o/r/tree/feature/x" gives the reference "feature/x", since branch names may contain
        // slashes. "o/r/tree" and "o/r/issues/3" are refused.
        if (pieces[2] != "tree" || pieces.size() < 4) return std::nullopt;
        std::string reference = pieces[3];
        for (std::size_t i = 4; i < pieces.size(); ++i) reference += "/" + pieces[i];
        if (reference.empty() || reference.find("..") != std::string::npos || has_white_space(reference))
            return std::nullopt;
        repo.reference = std::move(reference);
    }
    // Checked after the suffixes are gone, so a repository named just ".git" is now empty and
    // refused.
    if (!github_part(repo.owner) || !github_part(repo.repo)) return std::nullopt;
    return repo;
}

mivo::Result<GithubTarget, MarketError> prepare_github(const InstructionsEnv& env, std::string_view text,
                                                       const GithubSettings& settings) {
    auto repo = parse_github(text, settings);
    if (!repo) return mivo::fail(MarketError::free_text("Enter a GitHub repository as owner/repo or its link."));
    // The reference is not part of the id, so another branch of the same repository uses the same
    // cache folder and replaces the same list entry.
    const std::string id = "github-" + slug_of(repo->owner) + "-" + slug_of(repo->repo);
    MIVO_TRY(const fs::path dir, marketplace_dir(env));
    GithubTarget target;
    target.id = id;
    target.owner = repo->owner;
    target.repo = repo->repo;
    target.archive_url = settings.archive_base + "/" + repo->owner + "/" + repo->repo + "/tar.gz/" +
                         (repo->reference ? encode_reference(*repo->reference) : std::string("HEAD"));
    // Staging lies beside the cache folder so that the later move is a rename within one
    // directory.
    target.staging_dir = dir / "cache" / (id + ".incoming");
    target.cache_dir = dir / "cache" / id;
    target.reference = repo->reference;
    return target;
}

mivo::Result<Added, MarketError> register_github_source(const InstructionsEnv& env, const GithubTarget& target) {
    std::error_code ec;
    // The old cache is set aside, not removed, until the new one is in its place and readable:
    // a swap that fails half way puts it back, so a source never loses both.
    fs::path aside = target.cache_dir;
    aside += ".previous";
    // symlink_status does not follow links, so a dangling link at this path also counts as present
    // and is moved aside.
    if (fs::exists(fs::symlink_status(target.cache_dir, ec))) {
        // A leftover folder would block the rename. It is cleared only when a current cache
        // exists; otherwise it may be the sole copy, and put_back can still restore it.
        fs::remove_all(aside, ec);
        fs::rename(target.cache_dir, aside, ec);
        if (ec) {
            fs::remove_all(target.staging_dir, ec);
            return mivo::fail(MarketError::file_error(ec.message()));
        }
    }
    // Also the old cache that an interrupted swap left aside.
    auto put_back = [&] {
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(aside, ignored))) fs::rename(aside, target.cache_dir, ignored);
        fs::remove_all(target.staging_dir, ignored);
    };
    fs::rename(target.staging_dir, target.cache_dir, ec);
    if (ec) {
        const std::string why = ec.message();
        put_back();
        return mivo::fail(MarketError::file_error(why));
    }
    // Read where it now lies, so that a catalogue naming no marketplace is named after the
    // source's own folder.
    auto listing = read_source(target.cache_dir);
    if (!listing.has_value()) {
        // The unreadable download must go first, because put_back cannot rename the old folder
        // onto one that still has files.
        fs::remove_all(target.cache_dir, ec);
        put_back();
        return mivo::fail(std::move(listing).error());
    }
    // From here the old cache is gone, so a failure to load or save the list returns an error
    // without undoing the swap.
    fs::remove_all(aside, ec);
    MIVO_TRY(std::vector<Source> list, load(env));
    Source source{target.id, SourceKind::Github, listing->name, target.owner + "/" + target.repo, target.reference};
    bool replaced = false;
    // A source added again is replaced where it stands, which keeps its position in the list and
    // its id unique.
    for (Source& s : list) {
        if (s.id == source.id) {
            s = source;
            replaced = true;
            break;
        }
    }
    if (!replaced) list.push_back(source);
    MIVO_TRY_OK(save(env, list));
    return Added{std::move(source), std::move(listing).value()};
}

}  // namespace agent_instructions::marketplace::sources
