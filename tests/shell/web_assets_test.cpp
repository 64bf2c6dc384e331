/*
 * Checks how the shell prepares and finds the page's assets: hashing script text into a policy
 * source, adding such sources to a policy, mapping a request path to a file name, and a file name
 * to a media type. Those tests work on short sample texts. The last two read the page files under
 * VZ_WEB_DIR, so an edit to the page, its policy or its imports can fail them without any change
 * in the C++ code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "../agent/temp_dir.hpp"
#include "web_assets.hpp"

namespace vz {
namespace {

TEST(WebAssets, ScriptHashSource) {
    // SHA-256 of the empty text.
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // An HTML parser turns CRLF into LF before an inline script is hashed, so both line endings
    // have to give the same source.
    std::string lf = "export const a = 1;\nconsole.log(a);\n";
    std::string crlf = "export const a = 1;\r\nconsole.log(a);\r\n";
    EXPECT_EQ(script_hash_source(crlf), script_hash_source(lf));
    EXPECT_NE(script_hash_source("a\rb"), script_hash_source("ab"));  // a lone CR stays
    // The opening quote and "sha256-" take 8 characters, the base64 of 32 bytes 44, and the
    // closing quote 1.
    EXPECT_EQ(script_hash_source(lf).size(), 53u);
}

TEST(WebAssets, HashesJoinTheScriptDirective) {
    std::vector<std::string> hashes = {"'sha256-A'", "'sha256-B'"};
    EXPECT_EQ(add_script_hashes("<meta content=\"default-src 'self'; script-src 'self'\">", hashes),
              "<meta content=\"default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'\">");
    // A text without a script directive comes back unchanged; no policy is made up for it.
    EXPECT_EQ(add_script_hashes("<p>no policy</p>", hashes), "<p>no policy</p>");
}

TEST(WebAssets, PathsAndTypes) {
    struct Case {
        const char* path;
        std::optional<std::string> file;
    };
    // A path needs its leading slash and then one plain name: "/a/b.js" is refused for its second
    // slash, "/.hidden" for its leading dot.
    const Case cases[] = {
        {"/", "index.html"},          {"/index.html", "index.html"}, {"/app.js", "app.js"},
        {"/../secret", std::nullopt}, {"/.hidden", std::nullopt},    {"/a/b.js", std::nullopt},
        {"app.js", std::nullopt},     {"/a\\b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asset_file_for_path(c.path), c.file) << c.path;
    }
    EXPECT_EQ(mime_type_for("index.html"), "text/html");
    EXPECT_EQ(mime_type_for("style.css"), "text/css");
    EXPECT_EQ(mime_type_for("session.js"), "text/javascript");
    // Without a dot the name has no extension, even when the whole name spells one.
    EXPECT_EQ(mime_type_for("js"), "application/octet-stream");
}

// The page as built: its policy, in the directives' order, and no inline behaviour.
TEST(WebAssets, PagePolicy) {
    std::string page = test::read_text(VZ_WEB_DIR "/index.html");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        page, m, std::regex("<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">")));
    EXPECT_EQ(m[1].str(),
              "default-src 'self'; connect-src 'self' https:; img-src 'self' data: blob:; "
              "style-src 'self' 'unsafe-inline'; script-src 'self'");
    EXPECT_EQ(std::regex_search(page, std::regex("<script(?![^>]*\\bsrc=)")), false);
    // Catches inline handlers such as ` onclick=`, which the policy would block as it allows no
    // inline script.
    EXPECT_EQ(std::regex_search(page, std::regex("\\son[a-z]+=")), false);
    EXPECT_NE(page.find("<script type=\"module\" src=\"/app.js\"></script>"), std::string::npos);
}

// The program's resources hold exactly the listed files: a module that a page file imports but
// the list lacks would fail to load in the window only.
TEST(WebAssets, ImportedModulesAreListed) {
    auto listed = [](std::string_view name) {
        return std::find(std::begin(kPageFiles), std::end(kPageFiles), name) !=
               std::end(kPageFiles);
    };
    EXPECT_TRUE(listed("index.html"));
    // Takes `from './session.js'` or `import "/session.js"` and captures "session.js"; a bare
    // package name has no slash in front and does not match.
    const std::regex import_of(R"((?:\bfrom|\bimport)\s*['"]\.?/([^'"]+)['"])");
    for (std::string_view name : kPageFiles) {
        if (!is_script_module(name)) {
            continue;
        }
        std::string text = test::read_text(VZ_WEB_DIR "/" + std::string(name));
        for (std::sregex_iterator it(text.begin(), text.end(), import_of), end; it != end; ++it) {
            EXPECT_TRUE(listed((*it)[1].str())) << name << " imports " << (*it)[1];
        }
    }
    EXPECT_TRUE(is_script_module("session.js"));
    EXPECT_FALSE(is_script_module("style.css"));
}

}  // namespace
}  // namespace vz
