/*
 * Exercises the source list, the reading of marketplace folders and the GitHub path from typed
 * text to registered cache. The tests work on real files in temporary folders and make no network
 * request: archives are built in memory and unpacked into the staging folder, where a download
 * would land. Several tests are sequences in which later checks depend on files and records left
 * by earlier steps, so their order matters. The last test feeds mutated input to the parser and
 * checks rules that must hold for whatever it accepts.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent_instructions/marketplace_archive.hpp"
#include "agent_instructions/marketplace_sources.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions::marketplace::sources {
namespace {

namespace fs = std::filesystem;
using Kind = MarketError::Kind;

// A user folder for one test. "user" is only named here, not created, so the first load meets a
// missing file and the code under test has to make the folders.
struct Home {
    mivo_testing::TempDir dir{"sources"};
    InstructionsEnv env;
    Home() { env.user_dir = dir / "user"; }
};

// A marketplace folder with one plugin "tools" (one rule).
void marketplace(const mivo_testing::TempDir& dir, std::string_view at, std::string_view json) {
    dir.write(std::string(at) + "/.claude-plugin/marketplace.json", json);
    dir.write(std::string(at) + "/plugins/tools/rules/style.md", "Be brief.");
}

// Follows one list through adding, a refused duplicate, creating and removing. The checks build on
// each other: the final count of 1 is the disk source added at the start.
TEST(Sources, ListFileAddAndRemove) {
    Home h;
    EXPECT_TRUE(load(h.env)->empty());
    marketplace(h.dir, "m", R"({"name":" My Team's Plugins! ","plugins":[{"name":"tools","source":"./plugins/tools"}]})");
    auto added = add_disk_source(h.env, h.dir / "m");
    ASSERT_TRUE(added.has_value()) << message(added.error());
    // The name is trimmed but otherwise kept, while the id is its slug: the apostrophe, the spaces
    // and the "!" turn into dashes, and the trailing one is dropped.
    EXPECT_EQ(added->source.id, "my-team-s-plugins");
    EXPECT_EQ(added->source.name, "My Team's Plugins!");
    EXPECT_EQ(added->listing.plugins.size(), 1u);
    // The expected location goes through canonical because that is what add_disk_source stores;
    // the temporary folder may itself be reached through a link.
    EXPECT_EQ(added->source.body(), R"({"id":"my-team-s-plugins","kind":"disk","name":"My Team's Plugins!","location":")" +
                                        fs::canonical(h.dir / "m").string() + R"(","reference":null})");
    // The alias resolves to the same canonical path as "m", so it is refused as a duplicate
    // although the given paths differ.
    fs::create_directory_symlink(h.dir / "m", h.dir / "alias");
    EXPECT_EQ(add_disk_source(h.env, h.dir / "alias").error().kind, Kind::MarketplaceExists);
    // Pins the layout of the file: two-space indentation, the reference as last key, and null
    // written out.
    EXPECT_NE(h.dir.read("user/marketplace/sources.json").find("\"reference\": null\n    }\n  ]\n}"), std::string::npos);

    // A created marketplace: its files, a slugged id, and removal that keeps the folder.
    auto created = create_marketplace(h.env, "  my_tools ");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id, "my-tools");
    EXPECT_EQ(h.dir.read("user/marketplaces/my_tools/.claude-plugin/marketplace.json"),
              "{\n  \"name\": \"my_tools\",\n  \"plugins\": []\n}");
    EXPECT_TRUE(h.dir.read("user/marketplaces/my_tools/README.md").starts_with("# my_tools\n\nA marketplace of plugins for Mivo.\n"));
    auto listing = read_source(h.dir / "user/marketplaces/my_tools");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->name, "my_tools");
    EXPECT_TRUE(listing->plugins.empty());
    EXPECT_EQ(create_marketplace(h.env, "my_tools").error().text, (h.dir / "user/marketplaces/my_tools").string() + " already exists.");
    // An uppercase letter fails the name check, before a folder is made.
    EXPECT_EQ(create_marketplace(h.env, "My").error().kind, Kind::FreeText);
    // Removal takes the id with a dash, not the folder name with an underscore. Only the record
    // goes: the folder of a created marketplace belongs to the user and stays.
    ASSERT_TRUE(remove_source(h.env, "my-tools").has_value());
    EXPECT_TRUE(fs::exists(h.dir / "user/marketplaces/my_tools"));
    EXPECT_EQ(message(remove_source(h.env, "my-tools").error()), "That marketplace is not added.");
    EXPECT_EQ(load(h.env)->size(), 1u);
}

// Covers the pure text helpers, which need no folder.
TEST(Sources, SlugsAndIds) {
    EXPECT_EQ(slug_of("My Team's Plugins!"), "my-team-s-plugins");
    // Two dashes, no text and two non-ASCII letters all leave no piece between dashes, so the
    // fixed word is used.
    for (const char* empty : {"--", "", "éé"}) EXPECT_EQ(slug_of(empty), "marketplace");
    EXPECT_EQ(slug_of(std::string(60, 'a')), std::string(40, 'a'));
    std::vector<Source> list = {{"tools", SourceKind::Disk, "", "", {}}, {"tools-2", SourceKind::Disk, "", "", {}}};
    EXPECT_EQ(unique_id(list, "tools"), "tools-3");
    // Only "tools-2" is in this list, so the plain base is free and gets no number.
    EXPECT_EQ(unique_id({list[1]}, "tools"), "tools");
    EXPECT_TRUE(github_id("github-octo-tools"));
    // In turn: no prefix, nothing after the prefix, a dot and slash, an uppercase letter, and
    // another word altogether.
    for (const char* bad : {"../..", "github-", "github-../x", "github-A", "disk"}) EXPECT_FALSE(github_id(bad)) << bad;
}

// Covers two kinds of damage: a list that does not fit the schema is moved aside, and a list that
// does fit but holds an unusable id loses only that record on removal.
TEST(Sources, UnreadableListsAreSetAsideAndDamagedIdsDeleteNothing) {
    Home h;
    // "ftp" is none of the three known kinds, so the whole file is refused, not just this entry.
    h.dir.write("user/marketplace/sources.json", R"({"sources":[{"id":"x","kind":"ftp","name":"n","location":"l"}]})");
    EXPECT_TRUE(load(h.env)->empty());
    EXPECT_FALSE(fs::exists(h.dir / "user/marketplace/sources.json"));
    bool kept = false;
    // The rest of the file name is not fixed by the test, so only its beginning is compared.
    for (const auto& e : fs::directory_iterator(h.dir / "user/marketplace"))
        kept = kept || e.path().filename().string().starts_with("sources.json.corrupt-");
    EXPECT_TRUE(kept);

    // An edited id that climbs out of the cache must not choose what removal deletes.
    h.dir.write("user/precious/keep", "k");
    // Seen from the cache folder, "../.." is "user", which holds "precious": joined unchecked,
    // this id would make removal delete it. The unknown key "extra" does not stop the file from
    // loading.
    h.dir.write("user/marketplace/sources.json",
                R"({"sources":[{"id":"../..","kind":"github","name":"n","location":"o/r","extra":1}]})");
    EXPECT_EQ(source_dir(h.env, load(h.env)->at(0)).error().kind, Kind::FileError);
    // Removal still succeeds, so a damaged record does not stay in the list for good.
    ASSERT_TRUE(remove_source(h.env, "../..").has_value());
    EXPECT_EQ(h.dir.read("user/precious/keep"), "k");
    EXPECT_TRUE(load(h.env)->empty());
}

// One catalogue mixes good and bad entries to show that they are judged separately; the table
// after it covers folders that give no listing at all.
TEST(Sources, ReadsMarketplaceFolders) {
    mivo_testing::TempDir dir{"listing"};
    dir.write("outside/rules/x.md", "x");
    marketplace(dir, "m",
                R"({"name":"  ","plugins":[{"name":"a","source":"plugins/tools"},{"name":"b","source":"././plugins/tools"},
                   {"name":"c","source":"./"},{"name":"d","source":"../outside"},{"name":"e","source":"/etc"},
                   {"name":"f","source":"a\\b"},{"name":"g","source":"plugins/out"},{"name":"h","source":"plugins/in"},
                   "plain",{"source":"nowhere"},{"name":"i","source":7}]})");
    // The target has a rules folder like a real plugin, so "g" is refused for where it lies and
    // not for what it holds.
    fs::create_directory_symlink(dir / "outside", dir / "m/plugins/out");
    // This link stays inside the root once resolved, so "h" is accepted.
    fs::create_directory_symlink(dir / "m/plugins/tools", dir / "m/plugins/in");
    auto listing = read_source(dir / "m");
    ASSERT_TRUE(listing.has_value());
    // The name in the catalogue is only blanks, so the folder's name is used.
    EXPECT_EQ(listing->name, "m");
    // These are "a", "b" and "h". They all lead to the same folder, and repeated plugins are not
    // merged.
    EXPECT_EQ(listing->plugins.size(), 3u);
    // Order follows the catalogue. The two unnamed ones are the plain string and the entry without
    // a name; "i" has a name, but its source is a number.
    EXPECT_EQ(listing->unavailable, (std::vector<std::string>{"c", "d", "e", "f", "g", "(unnamed)", "(unnamed)", "i"}));

    // An empty marketplace_json means that the file is not written at all, not that it is written
    // empty.
    struct Case {
        const char* name;
        std::string marketplace_json;
        bool plugin_json;
        std::string error;
    };
    // The row that is not UTF-8 expects the same message as a missing file, because both fall back
    // to plugin.json and find none.
    const Case cases[] = {
        {"missing", "", false, "No .claude-plugin/marketplace.json was found in that folder."},
        {"not JSON", "{", false, "marketplace.json is not valid JSON."},
        {"not UTF-8", "\xFF", false, "No .claude-plugin/marketplace.json was found in that folder."},
        {"empty plugin", "", true, "That plugin has no skills, rules or other contents."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir t{"listing"};
        fs::create_directories(t / "m/.claude-plugin");
        if (!c.marketplace_json.empty()) t.write("m/.claude-plugin/marketplace.json", c.marketplace_json);
        if (c.plugin_json) t.write("m/.claude-plugin/plugin.json", "{}");
        EXPECT_EQ(message(read_source(t / "m").error()), c.error);
    }
    EXPECT_EQ(message(read_source(dir / "nowhere").error()), "That folder could not be opened.");

    // A folder that is itself a plugin is a marketplace of that one plugin.
    mivo_testing::TempDir single{"listing"};
    // Both names are given to show that the display name is the one the listing takes.
    single.write("p/.claude-plugin/plugin.json", R"({"name":"solo","displayName":"Solo"})");
    single.write("p/rules/r.md", "r");
    listing = read_source(single / "p");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->name, "Solo");

    // Only the first 500 entries count.
    nlohmann::json many = {{"name", "big"}, {"plugins", nlohmann::json::array()}};
    // No entry has a source, so each one counted ends up in unavailable; of 600, exactly 500 are.
    for (int i = 0; i < 600; ++i) many["plugins"].push_back({{"name", "n" + std::to_string(i)}});
    single.write("big/.claude-plugin/marketplace.json", many.dump());
    EXPECT_EQ(read_source(single / "big")->unavailable.size(), 500u);
}

// First the accepted and refused spellings of a repository, then what prepare_github derives from
// them: id, archive address and staging folder.
TEST(Sources, ParsesGithubInput) {
    const GithubRepo plain{"octo", "tools", std::nullopt};
    for (const char* text : {"octo/tools", "octo/tools/", "octo/tools.git", "https://github.com/octo/tools",
                             "https://github.com/octo/tools/", "git@github.com:octo/tools.git", "github.com/octo/tools",
                             "  http://github.com/octo/tools  "})
        EXPECT_EQ(parse_github(text), plain) << text;
    EXPECT_EQ(parse_github("octo/tools/tree/main")->reference, "main");
    // Everything after "tree/" belongs to the reference, so a branch name may contain a slash.
    EXPECT_EQ(parse_github("https://github.com/octo/tools/tree/release/2.0")->reference, "release/2.0");
    // A trailing ".git" is dropped here too, so this text gives "v1" and not "v1.git".
    EXPECT_EQ(parse_github("octo/tools/tree/v1.git")->reference, "v1");
    for (const char* bad : {"octo", "octo/tools/blob/main", "octo/tools/tree", "octo/tools/tree/a..b",
                            "octo/tools/tree/a b", "./tools", "../tools", "oc@to/tools", "HTTPS://github.com/octo/tools"})
        EXPECT_FALSE(parse_github(bad)) << bad;
    // An owner of 101 characters is too long.
    EXPECT_FALSE(parse_github(std::string(101, 'a') + "/tools"));

    Home h;
    GithubSettings settings;
    settings.archive_base = "https://archive.test";
    auto target = prepare_github(h.env, "Some-Org/My.Repo", settings);
    ASSERT_TRUE(target.has_value());
    // The id is lowercased and its dot becomes a dash, but the address below keeps the spelling as
    // typed. Without a reference it asks for HEAD.
    EXPECT_EQ(target->id, "github-some-org-my-repo");
    EXPECT_EQ(target->archive_url, "https://archive.test/Some-Org/My.Repo/tar.gz/HEAD");
    // The staging folder lies beside the cache folder, so a finished download can be moved into
    // place by a rename.
    EXPECT_EQ(target->staging_dir, h.dir / "user/marketplace/cache/github-some-org-my-repo.incoming");
    // Ordinary references go in as they are; "#", "?" and "%" cannot change the request.
    EXPECT_EQ(prepare_github(h.env, "o/r/tree/release/v1.2_x-y~z", settings)->archive_url,
              "https://archive.test/o/r/tar.gz/release/v1.2_x-y~z");
    // "#" becomes %23, "?" %3F, "=" %3D and "%" %25, so the whole reference stays in the path of
    // the address.
    EXPECT_EQ(prepare_github(h.env, "o/r/tree/fix#12?a=%", settings)->archive_url,
              "https://archive.test/o/r/tar.gz/fix%2312%3Fa%3D%25");
    EXPECT_EQ(message(prepare_github(h.env, "octo").error()), "Enter a GitHub repository as owner/repo or its link.");
    EXPECT_EQ(prepare_github(InstructionsEnv{}, "o/r").error().kind, Kind::NoHome);
}

// Registers the same repository three times: new, as a replacement, and with contents that are no
// marketplace. The third must leave the result of the second in place.
TEST(Sources, RegistersAnUnpackedRepository) {
    Home h;
    auto target = prepare_github(h.env, "octo/tools/tree/main");
    ASSERT_TRUE(target.has_value());
    // The files sit in one top folder, "tools-main", which does not appear in the unpacked paths:
    // the checks below find "p" directly in the cache folder.
    const std::string bytes = mivo_testing::TarGz()
                                  .file("tools-main/.claude-plugin/marketplace.json",
                                        R"({"name":"Octo","plugins":[{"name":"t","source":"./p"}]})")
                                  .file("tools-main/p/rules/r.md", "rule")
                                  .finish();
    ASSERT_TRUE(archive::extract_tar_gz(bytes, target->staging_dir).has_value());
    auto added = register_github_source(h.env, *target);
    ASSERT_TRUE(added.has_value()) << message(added.error());
    EXPECT_EQ(added->source.body(), R"({"id":"github-octo-tools","kind":"github","name":"Octo","location":"octo/tools","reference":"main"})");
    EXPECT_TRUE(fs::exists(target->cache_dir / "p/rules/r.md"));
    // Staging is gone after success, which leaves the path free for the next download.
    EXPECT_FALSE(fs::exists(target->staging_dir));

    // Again without a reference: the record is replaced in place, the cache too.
    ASSERT_TRUE(create_marketplace(h.env, "mine").has_value());
    target = prepare_github(h.env, "octo/tools");
    ASSERT_TRUE(archive::extract_tar_gz(mivo_testing::TarGz()
                                            .file("t/.claude-plugin/plugin.json", R"({"name":"solo"})")
                                            .file("t/rules/r.md", "r")
                                            .finish(),
                                        target->staging_dir)
                    .has_value());
    added = register_github_source(h.env, *target);
    ASSERT_TRUE(added.has_value());
    auto list = load(h.env);
    // "mine" was added in between, so the count of 2 and the name at index 0 show that the record
    // kept its place and was not added again at the end.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "solo");
    EXPECT_FALSE((*list)[0].reference);
    // "p" came only from the first archive; its absence shows that the cache is replaced, not
    // merged.
    EXPECT_FALSE(fs::exists(target->cache_dir / "p"));

    // A download that is no marketplace leaves cache and list alone, and no staging folder.
    ASSERT_TRUE(archive::extract_tar_gz(mivo_testing::TarGz().file("t/readme", "x").finish(), target->staging_dir).has_value());
    // Neither a catalogue nor a plugin.json is in this archive, so it is refused before the old
    // cache is given up.
    EXPECT_EQ(register_github_source(h.env, *target).error().kind, Kind::FreeText);
    EXPECT_FALSE(fs::exists(target->staging_dir));
    EXPECT_TRUE(fs::exists(target->cache_dir / "rules/r.md"));

    // Unlike a created marketplace, a GitHub source loses its folder along with its record.
    ASSERT_TRUE(remove_source(h.env, "github-octo-tools").has_value());
    EXPECT_FALSE(fs::exists(target->cache_dir));
    ASSERT_TRUE(remove_source(h.env, "mine").has_value());
}

// Checks the name a nameless repository gets, then forces the move into place to fail and checks
// that the first download survives, then that a later one still gets through.
TEST(Sources, ARepositoryIsNamedAfterItsCacheAndAFailedSwapKeepsTheOldCache) {
    Home h;
    auto target = prepare_github(h.env, "octo/tools");
    ASSERT_TRUE(target.has_value());
    // A catalogue that names no marketplace: the source takes the name of its cache folder.
    auto unpack = [](const fs::path& into, std::string_view rule) {
        return archive::extract_tar_gz(mivo_testing::TarGz()
                                           .file("t/.claude-plugin/marketplace.json",
                                                 R"({"name":"  ","plugins":[{"name":"t","source":"./p"}]})")
                                           .file("t/p/rules/r.md", rule)
                                           .finish(),
                                       into)
            .has_value();
    };
    ASSERT_TRUE(unpack(target->staging_dir, "first"));
    auto added = register_github_source(h.env, *target);
    ASSERT_TRUE(added.has_value()) << message(added.error());
    // The listing may be read from staging, but the name must not end in ".incoming".
    EXPECT_EQ(added->source.name, "github-octo-tools");
    EXPECT_EQ(added->listing.name, "github-octo-tools");

    // A new download that cannot be moved into place (it lies on another file system): the
    // old cache and the list stay as they were.
    char made[] = "/dev/shm/sources-staging-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the buffer has to be a writable
    // array.
    if (::mkdtemp(made) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path elsewhere = made;
    // Cleans up in a destructor because a failed ASSERT and GTEST_SKIP both return from the test
    // early.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove_elsewhere{elsewhere};
    // A rename fails only across file systems, so the test needs two different device numbers;
    // where they are equal it skips, as the move would succeed.
    struct stat a {}, b {};
    if (::stat(made, &a) != 0 || ::stat(target->cache_dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as the test folder";
    GithubTarget moved = *target;
    moved.staging_dir = elsewhere / "incoming";
    ASSERT_TRUE(unpack(moved.staging_dir, "second"));
    auto refused = register_github_source(h.env, moved);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::FileError);
    // The text "first" tells the old cache from the refused download, which has the same file
    // names.
    EXPECT_EQ(h.dir.read("user/marketplace/cache/github-octo-tools/p/rules/r.md"), "first");
    EXPECT_FALSE(fs::exists(moved.staging_dir));
    // The += appends to the last part of the path and so names a sibling of the cache folder; a /
    // would look inside it.
    EXPECT_FALSE(fs::exists(fs::path(target->cache_dir) += ".previous"));
    auto list = load(h.env);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "github-octo-tools");

    // And the next one that does: replaced, nothing set aside left over.
    ASSERT_TRUE(unpack(target->staging_dir, "third"));
    // Shows that the failed attempt left nothing behind that blocks a normal replacement.
    ASSERT_TRUE(register_github_source(h.env, *target).has_value());
    EXPECT_EQ(h.dir.read("user/marketplace/cache/github-octo-tools/p/rules/r.md"), "third");
    EXPECT_FALSE(fs::exists(fs::path(target->cache_dir) += ".previous"));
}

}  // namespace
}  // namespace agent_instructions::marketplace::sources

#include "mivo_testing/mutate.hpp"

namespace agent_instructions::marketplace::sources {
namespace {

// Whatever is typed, a parsed repository is plain and its archive address carries no character
// that could change the request.
TEST(Sources, MutatedInputNeverYieldsAnUnsafeTarget) {
    // Two valid spellings to start from, so that many mutations stay close to what the parser
    // accepts.
    const std::string seeds[] = {"https://github.com/octo/tools/tree/release/2.0", "git@github.com:octo/tools.git"};
    // Pieces that matter to paths, addresses or the parser itself, among them a wide non-ASCII
    // space.
    const std::string tokens[] = {"/", "..", ".", "#", "?", "%", " ", "\u3000", "tree", ".git", "@", ":", "\\", "\n"};
    InstructionsEnv env;
    // The folder need not exist: preparing a target only works out paths and addresses.
    env.user_dir = "/nonexistent-home";
    // The fixed seed gives the same random numbers on each run, so a failure can be repeated.
    std::mt19937 rng(40);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = mivo_testing::mutate(seeds[i % 2], rng, tokens);
        auto repo = parse_github(text);
        // Refusing a text is a valid outcome; the checks below apply only to what was accepted.
        if (!repo) continue;
        EXPECT_TRUE(github_part(repo->owner) && github_part(repo->repo)) << text;
        auto target = prepare_github(env, text);
        // Whatever parse_github accepts, prepare_github must accept too.
        ASSERT_TRUE(target.has_value()) << text;
        // Cuts off the default base, so that only the part built from the input is searched.
        const std::string path = target->archive_url.substr(std::string("https://codeload.github.com").size());
        // "%" is not in this set because encoded characters contain it.
        EXPECT_EQ(path.find_first_of("#? \\\n"), std::string::npos) << target->archive_url;
        EXPECT_EQ(path.find("/../"), std::string::npos) << target->archive_url;
        // This is the same check that source_dir and remove_source make, so an id made here always
        // names a cache folder that can be found and removed again.
        EXPECT_TRUE(github_id(target->id)) << target->id;
    }
}

}  // namespace
}  // namespace agent_instructions::marketplace::sources
