// The config file: every key that --help documents is read, and mistakes name their line.
#include "shared/config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quillory::server;
namespace fs = std::filesystem;

namespace {

// Writes small config files to the temporary folder, loads them and compares the resulting
// settings or the error text. Each file lives as long as its ConfigFile object, which must
// therefore outlast the load. One test takes its input from the program's own help text, so the
// help and the parser have to change together.
class ConfigFile
{
public:
    explicit ConfigFile(const std::string &text)
    {
        // The process id keeps parallel runs apart, and the counter keeps apart the files of one
        // run.
        path_ = fs::temp_directory_path() / ("quillory-config-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(++n_) + ".ini");
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before anyone asks for the path.
        std::ofstream(path_) << text;
    }
    ~ConfigFile() { fs::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
    static inline int n_ = 0;
};

TEST(Config, ReadsTheSettingsTestsAndDeploymentsUse)
{
    ConfigFile file("# comment\n[project]\nid = my-project\napi_key = \"k e y\"\n"
                    "[plan]\npaste_limit = 3\nstorage_bytes = 1000\n"
                    "[http]\nbody_limit_bytes = 65536\npublic_url = https://clip.example.org\n"
                    "[auth]\ntoken_lifetime_seconds = 5\nargon2_opslimit = min\n"
                    "argon2_memlimit_bytes = min\n"
                    "[mail]\ndelivery = folder\nfolder = /tmp/mail\n"
                    "[dev]\nenabled = true\n");
    Config c;
    loadConfigFile(file.path(), c);
    EXPECT_EQ(c.projectId, "my-project");
    // The quotes are dropped and the spaces between them kept.
    EXPECT_EQ(c.apiKey, "k e y");
    EXPECT_EQ(c.pasteLimit, 3);
    EXPECT_EQ(c.planStorage, 1000);
    EXPECT_EQ(c.bodyLimit, 65536);
    EXPECT_EQ(c.publicUrl, "https://clip.example.org");
    EXPECT_EQ(c.tokenLifetimeSeconds, 5);
    // The word min stands for libsodium's own lowest value, not for a number in the file.
    EXPECT_EQ(c.argon2OpsLimit, crypto_pwhash_OPSLIMIT_MIN);
    EXPECT_EQ(c.argon2MemLimit, crypto_pwhash_MEMLIMIT_MIN);
    EXPECT_EQ(c.mailDelivery, MailDelivery::Folder);
    EXPECT_TRUE(c.dev);
    // The file sets another project id, so this also shows that the bucket isn't derived from it.
    EXPECT_EQ(c.bucket, "demo-quillory.appspot.com") << "untouched keys keep their defaults";
}

TEST(Config, EveryKeyInTheHelpTextIsAccepted)
{
    // The help text's sample, with its comments dropped, must load as it stands.
    std::string help = usageText();
    // If the heading isn't found, substr throws and the test fails.
    std::istringstream in(help.substr(help.find("  [project]")));
    std::string line, sample;
    while (std::getline(in, line)) {
        // Without a semicolon find gives npos, and the whole line is kept.
        line = line.substr(0, line.find(';'));
        size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos) {
            sample += line.substr(start) + "\n";
        }
    }
    ConfigFile file(sample);
    Config c;
    EXPECT_NO_THROW(loadConfigFile(file.path(), c)) << sample;
    EXPECT_EQ(c.pasteLimit, 20);
    EXPECT_EQ(c.bodyLimit, 48 * 1024 * 1024);
}

TEST(Config, MistakesNameTheirLine)
{
    struct Case
    {
        const char *text;
        const char *expected;
    } cases[] = {
        {"[plan]\npaste_limt = 3\n", ":2: unknown setting plan.paste_limt"},
        {"[plan]\npaste_limit = lots\n", ":2: plan.paste_limit: not a whole number"},
        {"[plan]\npaste_limit = -1\n", "out of range"},
        {"[dev]\nenabled = maybe\n", "not true or false"},
        {"[plan]\npaste_limit = 1\npaste_limit = 2\n", ":3: plan.paste_limit is set twice"},
        {"[plan\n", "section header without ']'"},
        {"just words\n", "expected key = value"},
        {"[mail]\ndelivery = folder\n", "needs mail.folder"},
        {"[mail]\ndelivery = pigeon\n", "delivery must be log, folder or smtp"},
        {"[tls]\ncert = /a.pem\n", "tls.cert and tls.key go together"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ConfigFile file(c.text);
        Config config;
        try {
            loadConfigFile(file.path(), config);
            // Reached only if the load didn't throw.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

} // namespace
