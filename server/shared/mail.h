// Delivers the verification and reset mails: into the log, as .eml files into a folder, or over
// SMTP. SMTP runs on a thread of its own so a slow mail server never holds up a request.
#pragma once

#include "shared/config.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quillory::server {

struct MailMessage
{
    std::string to;
    std::string subject;
    std::string text;
};

class Mailer
{
public:
    explicit Mailer(const Config &config);
    ~Mailer(); // delivers what is queued, then stops
    Mailer(const Mailer &) = delete;
    Mailer &operator=(const Mailer &) = delete;

    // Never throws: a failed delivery is logged with its reason.
    void send(MailMessage message);

private:
    std::string render(const MailMessage &message) const;
    void writeToFolder(const MailMessage &message);
    void sendSmtp(const MailMessage &message);
    void smtpLoop();

    const Config &config_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<MailMessage> queue_;
    bool stopping_ = false;
    std::thread smtpThread_;
};

} // namespace quillory::server
