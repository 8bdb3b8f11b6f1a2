// url_parse on a mix of the URLs the device handles, against libcurl's own
// URL parser on the same texts.  Both allocate a result and free it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <trel/http.h>

namespace {

const char *const kUrls[] = {
    "https://trace.example.net/traces",
    "https://crash.example.net/v1/report?device=02A1B2C3D4E5&fw=6.5.4",
    "http://192.168.1.20:8080/status",
    "http://[fe80::1:2ff:fe03:405]:8443/api/v1/stat",
    "wss://ctrl.example.net/ws/device;session=abc123",
    "stun://stun.example.net:3479",
    "https://admin:secret@10.0.0.1/login",
    "http://portal.lan/guest/s/default/?id=aa:bb:cc:dd:ee:ff&ap=11:22:33:44:55:66&t=1700000000",
};

// Schemes libcurl has no protocol for (stun) are still parsed.
constexpr unsigned kCurlFlags = CURLU_NON_SUPPORT_SCHEME;

// Every text must be accepted by both parsers, or the comparison is void.
bool all_accepted() {
    for (const char *text : kUrls) {
        url_info *u = url_parse(text);
        CURLU *h = curl_url();
        CURLUcode rc = curl_url_set(h, CURLUPART_URL, text, kCurlFlags);
        curl_url_cleanup(h);
        url_destroy(u);
        if (u == nullptr || rc != CURLUE_OK) return false;
    }
    return true;
}

void BM_UrlParse(benchmark::State &state) {
    if (!all_accepted()) state.SkipWithError("a URL of the mix is refused");
    for (auto _ : state) {
        for (const char *text : kUrls) {
            url_info *u = url_parse(text);
            benchmark::DoNotOptimize(u);
            url_destroy(u);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() *
                            (int64_t)(sizeof kUrls / sizeof kUrls[0]));
}

// A fresh handle per URL, as url_parse makes a fresh record.
void BM_CurlUrlSet(benchmark::State &state) {
    for (auto _ : state) {
        for (const char *text : kUrls) {
            CURLU *h = curl_url();
            CURLUcode rc = curl_url_set(h, CURLUPART_URL, text, kCurlFlags);
            benchmark::DoNotOptimize(rc);
            curl_url_cleanup(h);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() *
                            (int64_t)(sizeof kUrls / sizeof kUrls[0]));
}

// One handle reused for every URL: libcurl's cheapest use.
void BM_CurlUrlSetReused(benchmark::State &state) {
    CURLU *h = curl_url();
    for (auto _ : state) {
        for (const char *text : kUrls) {
            CURLUcode rc = curl_url_set(h, CURLUPART_URL, text, kCurlFlags);
            benchmark::DoNotOptimize(rc);
        }
    }
    curl_url_cleanup(h);
    state.SetItemsProcessed((int64_t)state.iterations() *
                            (int64_t)(sizeof kUrls / sizeof kUrls[0]));
}

BENCHMARK(BM_UrlParse);
BENCHMARK(BM_CurlUrlSet);
BENCHMARK(BM_CurlUrlSetReused);

}  // namespace

BENCHMARK_MAIN();
