/*
 * Fetches URLs with libcurl on a global queue and hands each result to a completion callback.
 * dataTask copies the limits and the address into a queued task that calls fetch. fetch runs one
 * blocking transfer, limited to http and https and bounded in redirects, time and body size. It
 * turns the outcome into a UrlResponse carrying a too-large flag, a transport error, or a status
 * with its body.
 */
#include "quillaro/platform/UrlSession.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quillaro::platform {
namespace {

// curl_global_init has to run once before any easy handle is created. call_once makes concurrent
// constructions share that single call.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with appendBody through CURLOPT_WRITEDATA: the body received so far, its cap, and
// whether the cap was exceeded.
struct Transfer {
    std::string body;
    std::size_t maximumBodyBytes = 0;
    bool tooLarge = false;
};

// The size check runs before appending, so a body of exactly maximumBodyBytes fits. With a limit
// of 10, chunks of 6 and then 5 bytes leave a 6-byte body and mark the transfer as too large.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->maximumBodyBytes) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body.append(data, bytes);
    return bytes;
}

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

CurlUrlSession::CurlUrlSession(GlobalQueue& queue, UrlSessionLimits limits)
    : queue_(queue), limits_(limits) {
    initialiseCurlOnce();
}

void CurlUrlSession::dataTask(const std::string& address,
                              std::function<void(UrlResponse response)> completion) {
    queue_.async([limits = limits_, address, completion = std::move(completion)] {
        UrlResponse response = fetch(address, limits);
        if (completion) completion(std::move(response));
    });
}

UrlResponse CurlUrlSession::fetch(const std::string& address, const UrlSessionLimits& limits) {
    UrlResponse response;
    std::unique_ptr<CURL, EasyHandleDeleter> handle(curl_easy_init());
    if (!handle) {
        response.transportError = "The network library could not start a transfer.";
        return response;
    }
    CURL* curl = handle.get();
    Transfer transfer;
    transfer.maximumBodyBytes = limits.maximumBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    // Only http and https are accepted, both for the first request and for every redirect.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maximumRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.totalTimeoutSeconds);
    // MAXFILESIZE rejects a transfer early when the server announces a larger size. The write
    // callback still catches bodies whose size is unannounced or understated.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(limits.maximumBodyBytes));
    // NOSIGNAL stops libcurl from using signals for timeouts, which matters because transfers run
    // on worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    // Both the callback's refusal and libcurl's own size check are reported as a body that is too
    // large, not as a transport error.
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        response.bodyTooLarge = true;
        return response;
    }
    if (result != CURLE_OK) {
        std::string text = errorText;
        // The error buffer usually carries more detail than the generic message.
        // curl_easy_strerror is used only when the buffer is empty.
        response.transportError = text.empty() ? curl_easy_strerror(result) : text;
        return response;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.httpStatus = status;
    response.body = std::move(transfer.body);
    return response;
}

}  // namespace quillaro::platform
