// The HTML pages that the links in mails open: verify an address, choose a new password.
#include "accounts/accounts.h"

#include "accounts/accounts_internal.h"
#include "shared/encoding.h"
#include "shared/text.h"

namespace quillory::server {

using namespace accounts_detail;

namespace {

// Escapes the title in both places it appears, but inserts content as it is, since that holds
// markup. Callers must therefore run htmlEscape over each value they build into content, as
// resetForm does with the address, the error and the code.
std::string page(const std::string &title, const std::string &content)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           htmlEscape(title) +
           " - Quillory</title><style>"
           "body{font-family:system-ui,sans-serif;background:#fafafa;color:#222;margin:0}"
           "main{max-width:26rem;margin:4rem auto;background:#fff;padding:2rem;border-radius:8px;"
           "box-shadow:0 1px 4px rgba(0,0,0,.15)}h1{font-size:1.4rem;color:#ef5350}"
           "label{display:block;margin:1rem 0 .3rem}input{width:100%;padding:.5rem;"
           "box-sizing:border-box}button{margin-top:1.5rem;padding:.6rem 1.2rem;border:0;"
           "border-radius:4px;background:#ef5350;color:#fff;font-size:1rem}"
           ".error{color:#b71c1c}</style></head><body><main><h1>" +
           htmlEscape(title) + "</h1>" + content + "</main></body></html>\n";
}

// Sends the code back as the hidden field oobCode, together with mode, so the posted form has the
// same names as the link's query and actionPage can read either one the same way. Both password
// inputs start empty again after an error.
std::string resetForm(const std::string &code, const std::string &email, const std::string &error)
{
    std::string html = "<p>Choose a new password for <b>" + htmlEscape(email) + "</b>.</p>";
    if (!error.empty()) {
        html += "<p class=\"error\">" + htmlEscape(error) + "</p>";
    }
    html += "<form method=\"post\" action=\"/__/auth/action\">"
            "<input type=\"hidden\" name=\"mode\" value=\"resetPassword\">"
            "<input type=\"hidden\" name=\"oobCode\" value=\"" +
            htmlEscape(code) +
            "\"><label for=\"p1\">New password</label>"
            "<input id=\"p1\" type=\"password\" name=\"newPassword\" minlength=\"6\" "
            "autocomplete=\"new-password\" required>"
            "<label for=\"p2\">Repeat the new password</label>"
            "<input id=\"p2\" type=\"password\" name=\"confirmPassword\" minlength=\"6\" "
            "autocomplete=\"new-password\" required>"
            "<button type=\"submit\">Save password</button></form>";
    return html;
}

} // namespace

// Gives a refusal in the form the caller can show: a page for a browser that followed a mail link,
// the error from authError for other paths. Both share the retry header and the log text set
// below.
Response Accounts::tooManyWaiting(const Request &request)
{
    // With start position 0, rfind can match only at the front, so this is a prefix test:
    // "/__/auth/action/x" matches, "/a/__/auth/action" does not.
    Response r = request.path.rfind("/__/auth/action", 0) == 0
                     ? Response::html(429, page("Try again later",
                                                "<p>Too many requests from this device are "
                                                "waiting. Try again in a minute.</p>"))
                     : authError(kAddressBusy);
    r.setHeader("Retry-After", "1");
    r.logError = "too many password checks waiting for " + request.remoteAddress;
    return r;
}

// A reset passes through here twice: the GET of the link shows the form, and the POST of that form
// changes the password. Errors thrown by the helpers become pages in the catch below.
Response Accounts::actionPage(const Request &request)
{
    std::optional<std::vector<std::pair<std::string, std::string>>> params;
    if (request.method == "GET") {
        params = parseQuery(request.query);
    } else if (request.method == "POST") {
        params = parseQuery(request.body);
    } else {
        return Response::html(405, page("Not allowed", "<p>This page takes GET and POST.</p>"));
    }
    // An unset optional means the parameters could not be parsed. A parameter that is simply
    // absent passes this test and is dealt with further down.
    if (!params) {
        return Response::html(400, page("Broken link", "<p>This link is damaged. Open the link "
                                                       "from the mail again.</p>"));
    }
    std::string mode = queryValue(*params, "mode");
    std::string code = queryValue(*params, "oobCode");
    const std::string failedText = "<p>This link has expired or was already used. Ask Quillory "
                                   "for a new mail and use the newest link.</p>";
    try {
        if (mode == "verifyEmail" && request.method == "GET") {
            Account account = applyVerification(code);
            Response r = Response::html(
                200, page("Email verified", "<p>The address <b>" + htmlEscape(account.email) +
                                                "</b> is verified. You can now sign in to "
                                                "Quillory.</p>"));
            r.logUid = account.uid;
            return r;
        }
        // This step shows the form and changes no password. The same code is checked again when
        // the form is posted, so checkCode must not use it up.
        if (mode == "resetPassword" && request.method == "GET") {
            Account account = checkCode(code, "PASSWORD_RESET");
            return Response::html(200,
                                  page("Reset your password", resetForm(code, account.email, "")));
        }
        if (mode == "resetPassword" && request.method == "POST") {
            std::string password = queryValue(*params, "newPassword");
            // Checked before the passwords are compared, because the form shown again after a
            // mistake needs the account's address, and a dead code should end in the expired page
            // instead.
            Account account = checkCode(code, "PASSWORD_RESET");
            if (password != queryValue(*params, "confirmPassword")) {
                return Response::html(
                    400, page("Reset your password",
                              resetForm(code, account.email, "The two passwords differ.")));
            }
            // Compares utf8Length, not size(), so that letters of several bytes count once: three
            // two-byte letters fill six bytes but are still too short.
            if (utf8Length(password) < 6) {
                return Response::html(400,
                                      page("Reset your password",
                                           resetForm(code, account.email,
                                                     "The password needs at least 6 characters.")));
            }
            // Uses the same resetPassword as the JSON method, hence the JSON body. Its response is
            // dropped, since a refusal arrives as an HttpError and skips the success page.
            json body = {{"oobCode", code}, {"newPassword", password}};
            resetPassword(body);
            Response r = Response::html(
                200, page("Password changed",
                          "<p>The password of <b>" + htmlEscape(account.email) +
                              "</b> is changed. Sign in to Quillory with the new password; "
                              "other devices have to sign in again.</p>"));
            r.logUid = account.uid;
            return r;
        }
    } catch (const HttpError &e) {
        // Any HttpError from the try block gives this one page, and the real reason goes into
        // logError. Other exceptions, such as the runtime_error of hashPassword, are not caught
        // here.
        Response r = Response::html(400, page("Link expired", failedText));
        r.logError = e.response.logError;
        return r;
    }
    // Also reached when the mode is known but the method does not fit, such as a POST with
    // verifyEmail.
    return Response::html(400, page("Unknown action", "<p>This server does not handle this kind "
                                                      "of link.</p>"));
}

} // namespace quillory::server
