// TLS: with a certificate configured the server speaks HTTPS only, and its mail links use https.
#include "local_server.h"

#include "listen_stream.h"
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

using namespace quillory::servertest;
using quillory::testsupport::LocalServer;
using quillory::testsupport::LocalServerOptions;
namespace fs = std::filesystem;

namespace {

// A self-signed certificate for 127.0.0.1, written as PEM files.
void makeCertificate(const std::string &certPath, const std::string &keyPath)
{
    // The smart pointers free the key and the certificate even when an assertion returns early.
    // Such an assertion leaves only this function, and the calling test goes on.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions are counted from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one minute ago until an hour from now; the minute allows for small differences
    // between clocks.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    // This pointer belongs to the certificate: adding an entry changes the certificate in place,
    // and the name must not be freed here.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject is what makes it self-signed. The name is copied, so the CN has to
    // be in it by now.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // A client that connects to an IP address looks for it among the alternative names, as an IP
    // entry and not a DNS one.
    X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    ASSERT_TRUE(san);
    // The certificate takes a copy of the extension, so the original is freed right after.
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers all the fields set above. The call returns
    // the signature's length, or 0 on failure.
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

    FILE *out = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(out, cert.get());
    std::fclose(out);
    // No cipher and no passphrase are given, so the key is stored unencrypted and the server can
    // load it unattended.
    out = std::fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
}

// libcurl may deliver one body in several pieces, so each is appended. Returning any number other
// than the bytes received would make it abort the transfer.
size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// code tells whether the transfer itself worked; status stays 0 when no HTTP response arrived.
struct Result
{
    CURLcode code;
    long status = 0;
    std::string body;
};

// POST with a body, GET without one.
Result request(const std::string &url, const std::string &body, const std::string &caFile)
{
    Result r;
    CURL *curl = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (!body.empty()) {
        // Setting the fields turns the request into a POST. libcurl keeps only the pointer, so
        // body has to stay alive until the transfer is done.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Makes the self-signed certificate acceptable as its own authority. The checks of certificate
    // and host name stay at libcurl's default, which is on.
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    }
    r.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

TEST(Tls, ServesHttpsOnlyWithTheConfiguredCertificate)
{
    // The process id separates parallel runs, and the removal clears what an earlier process with
    // the same id may have left.
    fs::path dir = fs::temp_directory_path() / ("quillory-tls-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    // The files have to exist before the server is started with their paths.
    makeCertificate(cert, key);

    LocalServerOptions options;
    options.extraConfig = "[tls]\ncert = " + cert + "\nkey = " + key + "\n";
    LocalServer server(options);
    std::string signUp =
        "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=" + server.apiKey();
    std::string body =
        R"({"email":"tls@example.com","password":"secret1","returnSecureToken":true})";

    std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
    Result https = request(origin + signUp, body, cert);
    ASSERT_EQ(https.code, CURLE_OK) << curl_easy_strerror(https.code);
    EXPECT_EQ(https.status, 200) << https.body;
    EXPECT_EQ(nlohmann::json::parse(https.body)["email"], "tls@example.com");

    // The transfer itself has to fail; an error status or a redirect sent over plain HTTP would
    // still be an answer.
    Result plain = request("http://127.0.0.1:" + std::to_string(server.port()) + signUp, body, "");
    EXPECT_NE(plain.code, CURLE_OK) << "plain HTTP must not be answered";

    // The Listen stream takes the same certificate, and TLS only.
    std::string token = nlohmann::json::parse(https.body)["idToken"];
    std::string uid = nlohmann::json::parse(https.body)["localId"];
    {
        // gRPC takes the root certificates as PEM text, not as a path, so the file is read in
        // whole.
        std::ifstream in(cert);
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs.assign(std::istreambuf_iterator<char>(in), {});
        ListenStream listen(server, token, grpc::SslCredentials(tls));
        ASSERT_TRUE(listen.add(newestPastes(uid)));
        EXPECT_EQ(listen.snapshot().size(), 3u)
            << listen.status().error_message(); // ADD, CURRENT, marker
        // Same server and same token, but without the TLS credentials, so only the transport
        // differs from the stream above.
        ListenStream plainListen(server, token);
        plainListen.add(newestPastes(uid));
        EXPECT_TRUE(plainListen.snapshot().empty());
        EXPECT_EQ(plainListen.status().error_code(), grpc::StatusCode::UNAVAILABLE);
    }

    // Links in mails point at the HTTPS origin.
    request(origin +
                "/identitytoolkit.googleapis.com/v1/accounts:sendOobCode?key=" + server.apiKey(),
            nlohmann::json({{"requestType", "VERIFY_EMAIL"}, {"idToken", token}}).dump(), cert);
    // The empty body makes this a GET.
    Result codes = request(origin + "/emulator/v1/projects/demo-quillory/oobCodes", "", cert);
    ASSERT_EQ(codes.status, 200) << codes.body;
    std::string link = nlohmann::json::parse(codes.body)["oobCodes"][0]["oobLink"];
    // rfind() from position 0 tests for a prefix; the code that follows differs from run to run.
    EXPECT_EQ(link.rfind(origin + "/__/auth/action?mode=verifyEmail&oobCode=", 0), 0u) << link;
    // The server stops before the folder with its certificate and key is removed.
    server.stop();
    fs::remove_all(dir);
}

} // namespace
