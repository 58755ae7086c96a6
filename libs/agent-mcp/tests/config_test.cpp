/*
 * Checks how a server configuration is validated, fingerprinted, completed with secrets and
 * labelled, and how a stored trust decision is matched to a fingerprint. Two builders supply a
 * stdio server and a remote one, and the tests change copies of them, so one case does not affect
 * the next. Validation results are reduced to their display text, which makes the wording of each
 * message part of what is fixed here. The fingerprint links the two halves: trust evaluation
 * compares the current one with the stored one, so the edits that keep or change it decide whether
 * an earlier decision still holds.
 */
#include "agent_mcp/config.hpp"

#include <gtest/gtest.h>

#include "agent_mcp/trust.hpp"
#include "platform/crypto/hash.hpp"

namespace agent_mcp {
namespace {

// The valid baseline for the local cases. A row that changes one field of it can put a refusal
// down to that field.
McpServerConfig local_server() {
    McpServerConfig c;
    c.id = "u1";
    c.name = "Files";
    c.transport = TransportKind::Stdio;
    c.command = "npx";
    c.args = {"-y", "mcp-server"};
    return c;
}

// The URL is taken as given and not checked here, so the tests can pass empty or malformed text
// and let validate() judge it.
McpServerConfig remote_server(std::string url) {
    McpServerConfig c;
    c.id = "u2";
    c.name = "Docs";
    c.transport = TransportKind::Http;
    c.url = std::move(url);
    return c;
}

// "" when valid, else the display text of the refusal.
std::string problem(const McpServerConfig& c) {
    // Success and refusal both become a string, so one comparison serves the accepting and the
    // refusing rows. error() is read only when there is no value.
    auto valid = c.validate();
    return valid.has_value() ? "" : valid.error().display();
}

std::string prefixed(std::string_view text) { return "invalid server configuration: " + std::string(text); }

TEST(ServerConfig, ValidationRulesApplyInOrder) {
    const std::string name_rule = prefixed("the name must be 1 to 64 characters without control characters");
    struct Case {
        const char* label;
        McpServerConfig config;
        std::string expected;
    };
    // Takes the configuration by value, changes that copy and returns it. The generic change
    // parameter lets each row pass its own lambda.
    auto with = [](McpServerConfig c, auto change) {
        change(c);
        return c;
    };
    const std::string name64(64, 'x');
    // Each alpha takes two bytes, so this is 64 characters in 128 bytes. The row that uses it also
    // adds two spaces before and one after, 67 characters in all, and is still valid: the limit
    // counts characters rather than bytes, and blanks around the name do not count.
    std::string greek64;
    for (int i = 0; i < 64; ++i) greek64 += "\xCE\xB1";  // α
    // The name rows sit on both sides of the limit, 64 accepted and 65 refused. Blank means more
    // than ASCII space: the "only spaces" name also holds U+3000, and it is refused like an empty
    // one. U+0085 is a control character above the ASCII range, so a test for bytes below 0x20
    // would miss it.
    const Case cases[] = {
        {"plain local server", local_server(), ""},
        {"64 characters of another script", with(local_server(), [&](auto& c) { c.name = "  " + greek64 + " "; }), ""},
        {"64 ASCII characters", with(local_server(), [&](auto& c) { c.name = name64; }), ""},
        {"65 characters", with(local_server(), [&](auto& c) { c.name = name64 + "y"; }), name_rule},
        {"empty name", with(local_server(), [](auto& c) { c.name = ""; }), name_rule},
        {"only spaces", with(local_server(), [](auto& c) { c.name = " \xE3\x80\x80 "; }), name_rule},
        {"tab inside", with(local_server(), [](auto& c) { c.name = "a\tb"; }), name_rule},
        {"U+0085 inside", with(local_server(), [](auto& c) { c.name = "a\xC2\x85" "b"; }), name_rule},
        {"NUL in env value before a bad env name",
         with(local_server(), [](auto& c) {
             // Both entries are bad, and the expected message is about the value of Z. The NUL
             // check on values therefore comes before the check on names; swapping the two would
             // report 9LIVES.
             c.env.emplace("9LIVES", ConfigValue::plain("x"));
             // The explicit length 3 keeps the NUL and the b after it. Built from the bare
             // literal, the string would stop at the NUL and hold just "a", which is valid.
             c.env.emplace("Z", ConfigValue::plain(std::string("a\0b", 3)));
         }),
         prefixed("the value of Z contains a NUL character")},
        {"env name starting with a digit",
         with(local_server(), [](auto& c) { c.env.emplace("9LIVES", ConfigValue::plain("1")); }),
         prefixed("9LIVES is not a valid environment variable name")},
        {"env name with a dash", with(local_server(), [](auto& c) { c.env.emplace("MY-VAR", ConfigValue::plain("1")); }),
         prefixed("MY-VAR is not a valid environment variable name")},
        {"env name of 129 bytes",
         with(local_server(), [](auto& c) { c.env.emplace(std::string(129, 'A'), ConfigValue::secret()); }),
         prefixed(std::string(129, 'A') + " is not a valid environment variable name")},
        {"good env names",
         with(local_server(), [](auto& c) {
             c.env.emplace("_X", ConfigValue::plain("1"));
             // A secret entry without a stored value passes validation, since the configuration
             // records just that a secret belongs here.
             c.env.emplace("A1", ConfigValue::secret());
         }),
         ""},
        {"header X-Api-Key", with(remote_server("https://a.test/mcp"), [](auto& c) {
             // A dash is fine in a header name, while the same character in an environment
             // variable name is refused above.
             c.headers.emplace("X-Api-Key", ConfigValue::secret());
         }), ""},
        {"header name with a space", with(remote_server("https://a.test/"), [](auto& c) {
             c.headers.emplace("X Api", ConfigValue::plain("1"));
         }), prefixed("X Api is not a valid header name")},
        {"header name with an accented letter", with(remote_server("https://a.test/"), [](auto& c) {
             c.headers.emplace("X-\xC3\xA9", ConfigValue::plain("1"));
         }), prefixed("X-\xC3\xA9 is not a valid header name")},
        {"plain header value with a line feed", with(remote_server("https://a.test/"), [](auto& c) {
             // A line feed in a header value could end the header early and start another one, so
             // it is refused before anything is sent.
             c.headers.emplace("A", ConfigValue::plain("x\ny"));
         }), prefixed("the value of header A contains a line break")},
        {"remote server with an argument", with(remote_server("https://a.test/"), [](auto& c) { c.args = {"x"}; }),
         prefixed("a remote server has no command, arguments or environment")},
        {"remote server without URL", with(remote_server(""), [](auto& c) { c.url.reset(); }),
         prefixed("the URL is not valid")},
        {"local server with a URL", with(local_server(), [](auto& c) { c.url = "https://a.test/"; }),
         prefixed("a local server has no URL or headers")},
        {"local server with a blank command", with(local_server(), [](auto& c) { c.command = " \t"; }),
         prefixed("a local server needs a command")},
        {"local server without command", with(local_server(), [](auto& c) { c.command.reset(); }),
         prefixed("a local server needs a command")},
        {"NUL in an argument", with(local_server(), [](auto& c) { c.args.push_back(std::string("\0", 1)); }),
         prefixed("an argument contains a NUL character")},
    };
    for (const Case& c : cases) {
        // The label is printed with a failure, which is the way to tell which row of the table
        // broke.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(problem(c.config), c.expected);
    }
}

TEST(ServerConfig, UrlRules) {
    const std::string https_rule =
        prefixed("a remote server must use https (plain http is only allowed for localhost)");
    const std::string credential_rule =
        prefixed("the URL must not carry a credential in its query; use a header secret");
    // There is no label field here because the URL itself names the row in the trace.
    struct Case {
        const char* url;
        std::string expected;
    };
    // Scheme and host are compared without regard to case, and blanks around the URL are dropped.
    // Credential names are matched as a part of the parameter name, so "monkey" is refused because
    // it contains "key". The fragment and the parameter values are not searched. The mailto row is
    // not https either, yet it gets the host message, so the host check comes before the scheme
    // check.
    const Case cases[] = {
        {"https://api.example.com/mcp", ""},
        {"  HTTPS://API.example.com/mcp ", ""},
        {"http://localhost:3000/mcp", ""},
        {"http://127.0.0.1/", ""},
        {"http://[::1]:8080/", ""},
        {"http://LOCALHOST/", ""},
        {"http://10.0.0.5/", https_rule},
        {"http://0x7f.1/", ""},  // read as 127.0.0.1, as a browser reads it
        {"ftp://files.example.com/", prefixed("the URL must start with https://")},
        {"", prefixed("the URL is not valid")},
        {"not a url", prefixed("the URL is not valid")},
        {"https://user:pw@a.test/", prefixed("the URL must not contain a user name or password; use a header secret")},
        {"https://user@a.test/", prefixed("the URL must not contain a user name or password; use a header secret")},
        {"https://a.test/?apiKey=1", credential_rule},
        {"https://a.test/?Signature=1", credential_rule},
        {"https://a.test/?monkey=1", credential_rule},
        {"https://a.test/?x=1&my%5Ftoken=2", credential_rule},
        {"https://a.test/?page=2#token=secret", ""},
        {"https://a.test/?q=token", ""},  // values are not looked at
        {"mailto:someone", prefixed("the URL has no host")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(problem(remote_server(c.url)), c.expected);
    }
}

// The expected hashes spell out the exact input text. Any change to the order, the labels or the
// length prefixes gives other fingerprints, and decisions stored under the old ones would no
// longer match.
TEST(ServerConfig, FingerprintCoversWhatRunsAndNothingElse) {
    McpServerConfig example = local_server();
    example.env.emplace("MODE", ConfigValue::plain("1"));
    // Each field is written as label, byte length, colon, value and line feed: "mcp-server" has 10
    // bytes and becomes arg=10:mcp-server. The plain value "1" is hashed as "L1", hence length 2.
    EXPECT_EQ(example.fingerprint(),
              platform::crypto::sha256_hex("v=1:1\ntransport=5:stdio\ncommand=3:npx\narg=2:-y\narg=10:mcp-server\n"
                                           "url=0:\nenv=4:MODE\nenvv=2:L1\n"));

    // A missing command and URL still give a line of length 0, while absent arguments and
    // environment entries give no line at all. The hash is computed without validating: this
    // remote server has no URL.
    McpServerConfig bare;
    bare.transport = TransportKind::Http;
    EXPECT_EQ(bare.fingerprint(), platform::crypto::sha256_hex("v=1:1\ntransport=4:http\ncommand=0:\nurl=0:\n"));

    // Id, name and scope do not enter the hash, so renaming a server does not cost it its trust
    // decision.
    McpServerConfig renamed = example;
    renamed.id = "other";
    renamed.name = "Renamed";
    renamed.scope = ServerScope::Plugin;
    EXPECT_EQ(renamed.fingerprint(), example.fingerprint());

    // Each call starts from a new copy of example, so the changes do not add up.
    auto changed = [&](auto change) {
        McpServerConfig c = example;
        change(c);
        return c.fingerprint() != example.fingerprint();
    };
    EXPECT_TRUE(changed([](auto& c) { c.command = "node"; }));
    EXPECT_TRUE(changed([](auto& c) { c.args.pop_back(); }));
    EXPECT_FALSE(changed([](auto& c) { c.url = ""; }));  // an empty URL hashes as no URL
    EXPECT_TRUE(changed([](auto& c) { c.url = "x"; }));
    // The value goes from plain to secret under the same name, so the kind of an entry is hashed
    // along with its name.
    EXPECT_TRUE(changed([](auto& c) { c.env.begin()->second = ConfigValue::secret(); }));
    EXPECT_TRUE(changed([](auto& c) { c.env.begin()->second = ConfigValue::plain("2"); }));
    // Length prefixes keep one long argument apart from two short ones.
    EXPECT_TRUE(changed([](auto& c) { c.args = {"-ymcp-server"}; }));

    // A secret's stored value never reaches the fingerprint.
    McpServerConfig with_secret = example;
    with_secret.env.emplace("TOKEN", ConfigValue::secret());
    const SecretRow a[] = {{"env", "TOKEN", "one-value"}};
    const SecretRow b[] = {{"env", "TOKEN", "another-value"}};
    // If the stored value were hashed, replacing a token would look like a different server and
    // drop the trust decision.
    EXPECT_EQ(ResolvedServer(with_secret, a).config().fingerprint(), ResolvedServer(with_secret, b).config().fingerprint());
}

TEST(ServerConfig, SecretsFillPairsAndAreRedacted) {
    McpServerConfig c = local_server();
    c.env.emplace("PLAIN", ConfigValue::plain("visible"));
    c.env.emplace("TOKEN", ConfigValue::secret());
    // No row supplies this secret. It is missing from the expected pairs, so the process would see
    // the variable as unset rather than as an empty string.
    c.env.emplace("UNSET", ConfigValue::secret());
    const SecretRow rows[] = {
        {"env", "TOKEN", "first"},
        {"env", "TOKEN", "tok-1234"},  // a later row replaces an earlier one
        {"env", "PLAIN", "ignored: plain entry"},
        {"env", "MISSING", "ignored: no such entry"},
        {"header", "TOKEN", "ignored: no such header"},
        {"other", "TOKEN", "ignored: unknown kind"},
    };
    ResolvedServer server(c, rows);
    const Pairs expected = {{"PLAIN", "visible"}, {"TOKEN", "tok-1234"}};
    EXPECT_EQ(server.env_pairs(), expected);
    // The replaced value "first" is gone as well, so redaction works with the value actually in
    // use.
    EXPECT_EQ(server.secret_values(), std::vector<std::string>{"tok-1234"});
    // The match does not stop at word borders: the secret is also replaced inside xtok-1234x.
    EXPECT_EQ(server.redact("failed: tok-1234 and xtok-1234x"), "failed: *** and x***x");

    McpServerConfig remote = remote_server("https://a.test/");
    remote.headers.emplace("Authorization", ConfigValue::secret());
    remote.headers.emplace("X-Plain", ConfigValue::plain("p"));
    const SecretRow header_rows[] = {{"header", "Authorization", "Bearer abc"}};
    ResolvedServer resolved(remote, header_rows);
    const Pairs headers = {{"Authorization", "Bearer abc"}, {"X-Plain", "p"}};
    EXPECT_EQ(resolved.header_pairs(), headers);

    // Secrets of two and three bytes stay in the text, because replacing such short strings would
    // garble ordinary words; four bytes is enough. In "abcdabcd" each occurrence gets its own ***,
    // which gives six stars.
    const std::vector<std::string> secrets = {"abc", "abcd", "zz"};
    EXPECT_EQ(config::redact_secrets("abc abcd abcdabcd zz", secrets), "abc *** ****** zz");
    EXPECT_EQ(config::redact_secrets("", secrets), "");
}

TEST(ServerConfig, TransportLabelComesFromTheParsedScheme) {
    struct Case {
        TransportKind kind;
        const char* url;
        const char* label;
    };
    // The label follows the URL parser and not the raw text: upper case, a leading blank and a
    // backslash in place of the second slash still give https. Text that cannot be parsed falls
    // back to http.
    const Case cases[] = {
        {TransportKind::Stdio, nullptr, "stdio"},
        {TransportKind::Http, "https://a.test/", "https"},
        {TransportKind::Http, "HTTPS://a.test/", "https"},
        {TransportKind::Http, " https://a.test/", "https"},
        {TransportKind::Http, "http://localhost/", "http"},
        {TransportKind::Http, "https:/\\a.test/", "https"},
        {TransportKind::Http, "garbage", "http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(stdio)");
        // The stdio row has a null URL. The conditional evaluates just the chosen side, so no
        // std::string is built from a null pointer.
        McpServerConfig config = c.kind == TransportKind::Stdio ? local_server() : remote_server(c.url);
        EXPECT_EQ(transport_label(config), c.label);
    }
}

TEST(Trust, DecisionHoldsOnlyForItsFingerprint) {
    StoredTrust stored;
    stored.fingerprint = "fp1";
    stored.tool_overrides = {{"delete_all", agent_tools::ToolOverride::Deny}};
    stored.trusted_at = 1700000000000;
    stored.decision = TrustDecision::Deny;

    TrustState same = trust::evaluate("fp1", stored);
    EXPECT_EQ(same.decision, TrustDecision::Deny);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.trusted_at, 1700000000000);
    EXPECT_EQ(same.tool_overrides, stored.tool_overrides);

    TrustState other = trust::evaluate("fp2", stored);
    // Another fingerprint drops the decision, the tool overrides and the time together, even when
    // the decision was Deny. The changed flag is true, which tells this apart from a server nobody
    // has decided on, as in the next check.
    EXPECT_EQ(other, (TrustState{std::nullopt, "fp2", {}, true, TrustDecision::Undecided}));

    EXPECT_EQ(trust::evaluate("fp3", std::nullopt), (TrustState{std::nullopt, "fp3", {}, false, TrustDecision::Undecided}));

    // Undecided is not part of this round trip.
    for (TrustDecision d : {TrustDecision::Deny, TrustDecision::AskEach, TrustDecision::AllowTools})
        EXPECT_EQ(parse_trust_decision(to_string(d)), d);
    EXPECT_EQ(parse_trust_decision(""), std::nullopt);
    // The stored spelling is case-sensitive, and unknown text gives no decision instead of a
    // default one.
    EXPECT_EQ(parse_trust_decision("Deny"), std::nullopt);
}

}  // namespace
}  // namespace agent_mcp
