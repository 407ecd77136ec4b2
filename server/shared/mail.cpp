/*
 * Delivers plain-text mails in one of three ways chosen by the configuration. Log and Folder
 * deliveries finish inside send, on the caller's thread. For Smtp, send only queues the mail, and
 * smtpLoop takes mails in order on its own thread and passes them to sendSmtp. mutex_ guards the
 * queue and the stop flag, and wake_ announces a change to either. The destructor lets the loop
 * empty the queue before it joins.
 */
#include "shared/mail.h"

#include "shared/clock.h"
#include "shared/ids.h"
#include "shared/log.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace quillory::server {

namespace {

// Gives the part between the angle brackets, or the whole text when there is no such pair. With
// the brackets at 5 and 9, substr(6, 3) takes the three characters between them.
std::string addressOf(const std::string &from)
{
    size_t lt = from.find('<'), gt = from.find('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
        return from.substr(lt + 1, gt - lt - 1);
    }
    return from;
}

std::string rfc2822Date()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // UTC, so that the fixed +0000 in the format is true.
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

struct Upload
{
    // Held by reference: the rendered text must outlive the transfer.
    const std::string &data;
    size_t offset = 0;
};

// libcurl calls this until it returns 0, which marks the end. With 20000 bytes and a 16384-byte
// buffer the calls give 16384, 3616 and 0.
size_t readUpload(char *buffer, size_t size, size_t count, void *user)
{
    auto *upload = static_cast<Upload *>(user);
    size_t n = std::min(size * count, upload->data.size() - upload->offset);
    std::memcpy(buffer, upload->data.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

} // namespace

// Keeps a reference to config, which must outlive the mailer.
Mailer::Mailer(const Config &config)
    : config_(config)
{
    if (config_.mailDelivery == MailDelivery::Folder) {
        // Makes only the last folder of the path; one that already exists is accepted.
        if (::mkdir(config_.mailFolder.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot create mail folder " + config_.mailFolder + ": " +
                                     std::strerror(errno));
        }
    }
    if (config_.mailDelivery == MailDelivery::Smtp) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        smtpThread_ = std::thread([this] { smtpLoop(); });
    }
}

Mailer::~Mailer()
{
    if (smtpThread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so the loop cannot check the flag, miss the change and then
            // sleep through the wake-up.
            stopping_ = true;
        }
        wake_.notify_all();
        smtpThread_.join();
        curl_global_cleanup();
    }
}

std::string Mailer::render(const MailMessage &m) const
{
    // Addresses were checked when the account was made, so no header can be broken by them.
    return "From: " + config_.mailFrom + "\r\nTo: " + m.to + "\r\nSubject: " + m.subject +
           "\r\nDate: " + rfc2822Date() + "\r\nMessage-ID: <" + randomId(24) + "@" +
           "quillory-server>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n" +
           m.text;
}

void Mailer::send(MailMessage message)
{
    try {
        switch (config_.mailDelivery) {
        case MailDelivery::Log:
            Log::info("mail to " + message.to + ": " + message.subject + "\n" + message.text);
            break;
        case MailDelivery::Folder:
            writeToFolder(message);
            break;
        case MailDelivery::Smtp: {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
            wake_.notify_one();
            break;
        }
        }
    } catch (const std::exception &e) {
        Log::error("mail to " + message.to + " not delivered: " + e.what());
    }
}

void Mailer::writeToFolder(const MailMessage &message)
{
    // Written under a temporary name and renamed, so a reader of the folder sees whole mails.
    std::string name = std::to_string(nowMicros()) + "-" + randomId(8);
    std::string tmp = config_.mailFolder + "/." + name + ".tmp";
    std::string path = config_.mailFolder + "/" + name + ".eml";
    std::string text = render(message);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    }
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

void Mailer::sendSmtp(const MailMessage &message)
{
    std::string text = render(message);
    Upload upload{text};
    CURL *curl = curl_easy_init();
    if (!curl) {
        throw std::runtime_error("curl_easy_init failed");
    }
    std::string from = "<" + addressOf(config_.mailFrom) + ">";
    std::string to = "<" + message.to + ">";
    // Unlike the option strings, this list is not copied by libcurl; it must live until the
    // transfer is over.
    curl_slist *rcpt = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, config_.smtpUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // TLS if the server offers it, plain text otherwise; replaced below when there is a login.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    // Bounds the whole transfer, so that one stuck server cannot hold up the queue for ever.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for timeouts, which do not mix with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!config_.smtpUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, config_.smtpUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.smtpPassword.c_str());
        // Credentials only over TLS.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("SMTP: ") + curl_easy_strerror(rc));
    }
}

void Mailer::smtpLoop()
{
    for (;;) {
        MailMessage message;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // After the wait an empty queue can only mean stopping_; mails still queued are
            // handled first, even while stopping.
            if (queue_.empty()) {
                return;
            }
            // Taken out under the lock but sent without it, so send does not wait for the network.
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            sendSmtp(message);
            Log::info("mail sent to " + message.to + ": " + message.subject);
        } catch (const std::exception &e) {
            Log::error("mail to " + message.to + " not delivered: " + e.what());
        }
    }
}

} // namespace quillory::server
