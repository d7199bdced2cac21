// Download throughput of the asynchronous request path.
//  http_download_scrambled: a 64 MiB file from a local HTTPS server into a scrambled file,
//  through a request on an HTTP driver whose loop waits for the sockets like the main loop,
//  against a bare blocking curl_easy_perform of the same URL into a plain file.
//  Ratio = our throughput / the reference throughput (higher is better).
//  http_download_plain: the same into a plain file, which separates the cost of the
//  loop-driven transport from the cost of scrambling.
// The server is nginx when it is installed, else the python fake content server.
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchTiming.h"
#include "http/CAsyncRequest.h"
#include "http/CHttpDriver.h"
#include "http/CHttpSession.h"
#include "platform/event/CEventLoop.h"
#include "platform/system/PlatformTime.h"

namespace {
// A 64 MiB file; in each of the 3 rounds every variant downloads it once.
constexpr size_t kFileSize = size_t(64) << 20;
constexpr int kRounds = 3;

std::string SupportDir() { return std::string(MD_SOURCE_DIR) + "/tests/support"; }

// Binds port 0 so that the system picks a free loopback port, reads that port back and closes the
// socket, leaving the number for the server to listen on.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// True only if the stream is still good after opening and writing.
bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// A file that does not exist yet gives an empty string, which StartFake treats as not ready.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when a TCP connect to the loopback port succeeds; WaitUntilUp uses it to tell when the
// server listens.
bool Connectable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// A local HTTPS server on 127.0.0.1 serving <dir>/www/big.bin.
class LocalServer {
public:
    // Runs test_ca.py on the directory first and, if it fails, gives up with Ok() false. nginx is
    // tried when it is found on PATH or at /usr/sbin/nginx, and the python server is the fallback,
    // also when nginx does not come up.
    explicit LocalServer(const std::string& dir) : m_dir(dir) {
        if (std::system(("python3 '" + SupportDir() + "/test_ca.py' '" + dir + "' >/dev/null").c_str()) != 0) return;
        if (std::system("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx") == 0 && StartNginx()) {
            m_name = "nginx";
        } else if (StartFake()) {
            m_name = "python fake";
        }
    }
    // Stops and reaps the child if one is still known; m_pid is -1 when none was started or it has
    // already been reaped.
    ~LocalServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    // Ok depends on m_name, which is set only after a server has started.
    bool Ok() const { return !m_name.empty(); }
    const std::string& Name() const { return m_name; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/big.bin"; }

private:
    bool StartNginx() {
        m_port = FreePort();
        std::string conf = m_dir + "/nginx.conf";
        // daemon off keeps nginx in the forked child, so m_pid is the server that the destructor
        // signals. The pid file, log and temp paths all go under the temporary directory, and the
        // user line is added only when running as root.
        std::string text = std::string(geteuid() == 0 ? "user root;\n" : "") +
                           "daemon off;\nworker_processes 1;\npid " + m_dir +
                           "/nginx.pid;\n"
                           "error_log " +
                           m_dir +
                           "/nginx-error.log;\nevents { worker_connections 64; }\n"
                           "http {\n access_log off;\n sendfile on;\n"
                           " client_body_temp_path " +
                           m_dir + "/tmp;\n proxy_temp_path " + m_dir +
                           "/tmp;\n"
                           " fastcgi_temp_path " +
                           m_dir + "/tmp;\n uwsgi_temp_path " + m_dir +
                           "/tmp;\n"
                           " scgi_temp_path " +
                           m_dir +
                           "/tmp;\n"
                           " server {\n  listen 127.0.0.1:" +
                           std::to_string(m_port) +
                           " ssl;\n"
                           "  ssl_certificate " +
                           m_dir + "/server.pem;\n  ssl_certificate_key " + m_dir +
                           "/server.key;\n"
                           "  root " +
                           m_dir + "/www;\n }\n}\n";
        WriteFile(conf, text);
        m_pid = fork();
        if (m_pid == 0) {
            // Child only: its stderr is silenced, and _exit(127) ends it if exec fails so that it
            // never runs the parent's code.
            freopen("/dev/null", "w", stderr);
            const char* nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
            execlp(nginx, nginx, "-p", m_dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (!WaitUntilUp()) return false;
        // The CA bundle path is exported so that Reference can hand it to curl as CAINFO.
        setenv("CURL_CA_BUNDLE", (m_dir + "/ca.pem").c_str(), 1);
        return true;
    }

    bool StartFake() {
        std::string scenario = m_dir + "/scenario.json";
        // The scenario maps big.bin to the file that main wrote.
        WriteFile(scenario, "{\"media\": {\"big.bin\": {\"path\": \"" + m_dir + "/www/big.bin\"}}}");
        std::string work = m_dir + "/fake";
        std::string script = SupportDir() + "/fake_content_server.py";
        m_pid = fork();
        if (m_pid == 0) {
            execlp("python3", "python3", script.c_str(), "--workdir", work.c_str(), "--scenario", scenario.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls ports.json up to 1000 times with Sleep(10) between polls. The https port is the
        // number right after the 9 characters of "https": and a space.
        for (int i = 0; i < 1000; ++i) {
            std::string ports = ReadFile(work + "/ports.json");
            size_t at = ports.find("\"https\": ");
            if (at != std::string::npos) {
                m_port = std::atoi(ports.c_str() + at + 9);
                setenv("CURL_CA_BUNDLE", (work + "/ca.pem").c_str(), 1);
                return true;
            }
            Sleep(10);
        }
        return false;
    }

    // Up to 500 tries. A child that has exited is reaped here and m_pid set to -1, so the
    // destructor does not signal it or wait for it again.
    bool WaitUntilUp() {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (Connectable(m_port)) return true;
            Sleep(10);
        }
        return false;
    }

    std::string m_dir;
    std::string m_name;
    pid_t m_pid = -1;
    int m_port = 0;
};

// libcurl passes size 1, so the count that fwrite returns is the byte count; a short write makes
// curl end the transfer with an error.
size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    return fwrite(data, size, count, static_cast<FILE*>(file));
}

// Seconds of a bare blocking download into a plain file; < 0 on failure.
double Reference(const std::string& url, const std::string& path) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return -1;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    // Uses the CA bundle exported by LocalServer when one is set.
    if (const char* ca = std::getenv("CURL_CA_BUNDLE")) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    // Only curl_easy_perform and the fclose are timed, not the handle setup.
    auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(curl);
    fclose(file);
    double seconds = Seconds(t0, std::chrono::steady_clock::now());
    curl_easy_cleanup(curl);
    return rc == CURLE_OK ? seconds : -1;
}

// Seconds of the same download through a request on the loop's HTTP driver, the loop waiting
// for its sockets as the main loop does; < 0 on failure.
double Ours(CEventLoop& loop, CHttpSession& session, const std::string& url, const std::string& path, bool scrambled) {
    CAsyncRequest* request = nullptr;
    if (!session.CreateRequest(&request)) return -1;
    if (scrambled) {
        // The scrambled variant writes through SetOutputEncryptedFile with a fixed key; the plain
        // one writes the bytes as received.
        request->SetOutputEncryptedFile(path, "Bench!key#123456");
    } else {
        request->SetOutputFile(path);
    }
    auto t0 = std::chrono::steady_clock::now();
    request->Get(url);
    while (session.GetActiveRequestCount() != 0) loop.RunOnce(1000);
    double seconds = Seconds(t0, std::chrono::steady_clock::now());
    // Success is read before Release, since the request is not touched after it.
    bool ok = request->Succeeded();
    request->Release();
    return ok ? seconds : -1;
}
// Prints "name: ratio (ours X, reference Y)" from the best round of each.
bool Report(const char* name, const std::vector<double>& ours, const std::vector<double>& reference) {
    // The fastest round of each counts. A failed round returns -1, which min_element then picks,
    // so any failed round makes the report fail.
    double bestOurs = *std::min_element(ours.begin(), ours.end());
    double bestReference = *std::min_element(reference.begin(), reference.end());
    if (bestOurs <= 0 || bestReference <= 0) {
        fprintf(stderr, "%s: a download failed\n", name);
        return false;
    }
    // MiB/s is 64 divided by the best seconds, so 0.5 s gives 128 MiB/s.
    double mbOurs = kFileSize / 1048576.0 / bestOurs;
    double mbReference = kFileSize / 1048576.0 / bestReference;
    printf("%s: %.3f (ours %.0f MiB/s, reference %.0f MiB/s)\n", name, mbOurs / mbReference, mbOurs, mbReference);
    return true;
}
}  // namespace

int main() {
    char dirTemplate[] = "/tmp/bench-http.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return 1;
    std::string dir = dirTemplate;
    std::string www = dir + "/www";
    // The tmp directory is where the nginx config puts its temp paths.
    std::system(("mkdir -p '" + www + "' '" + dir + "/tmp'").c_str());
    std::string data(kFileSize, '\0');
    std::mt19937 generator(1);
    // Copies 4 bytes per generator word; 64 MiB is a multiple of 4, so the last copy stays in
    // range.
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word = generator();
        std::copy(reinterpret_cast<char*>(&word), reinterpret_cast<char*>(&word) + 4, &data[i]);
    }
    WriteFile(www + "/big.bin", data);
    // Frees the 64 MiB before the downloads.
    data.clear();
    data.shrink_to_fit();

    int result = 1;
    {
        // The server lives in this block, so it is stopped before the directory is removed.
        LocalServer server(dir);
        if (!server.Ok()) {
            fprintf(stderr, "no local HTTPS server could be started\n");
        } else {
            CEventLoop loop;
            CHttpDriver driver(loop);
            CHttpSession session(&driver);
            session.SetBaseURL(server.Url());
            std::vector<double> scrambled;
            std::vector<double> plain;
            std::vector<double> reference;
            // The three downloads alternate within each round, so each variant runs under the same
            // conditions as the others across the rounds.
            for (int round = 0; round < kRounds; ++round) {
                reference.push_back(Reference(server.Url(), dir + "/reference.bin"));
                scrambled.push_back(Ours(loop, session, server.Url(), dir + "/scrambled.bin", true));
                plain.push_back(Ours(loop, session, server.Url(), dir + "/plain.bin", false));
            }
            fprintf(stderr, "server: %s\n", server.Name().c_str());
            // The && stops at the first failed report, so the plain line is not printed if the
            // scrambled one fails; the exit code is 0 only when both succeed.
            result = Report("http_download_scrambled", scrambled, reference) &&
                             Report("http_download_plain", plain, reference)
                         ? 0
                         : 1;
        }
    }
    // Removes the temporary directory with the served file and the downloads.
    std::system(("rm -rf '" + dir + "'").c_str());
    return result;
}
