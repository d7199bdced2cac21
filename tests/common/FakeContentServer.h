/*
 * Starts the fake content server as a child process and hands a test its ports, CA file and a
 * control channel. The constructor forks and execs python3 with the script and a work directory
 * inside its own TempDir. It then polls the ports.json in that directory until the file parses or
 * the child has exited, and points libcurl at the CA through CURL_CA_BUNDLE. Control sends HTTP
 * requests to the control port, and AddRule, SetContent, Requests, AcceptedConnections and Trace
 * are built on it. The destructor removes the CA variable and stops the child.
 */
#pragma once
// Runs the python fake content server (tests/support/fake_content_server.py) as a child
// process for one test: its own temp directory, its own test CA, ports chosen by the
// kernel. Talks to its control port over plain HTTP.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "../support/WaitFor.h"
#include "FsTestUtil.h"
#include "TestHttpLoop.h"
#include "http/CHttpSession.h"

namespace testutil {

class FakeContentServer {
public:
    // `scenario` is the scenario JSON text ("" for none).
    explicit FakeContentServer(const std::string& scenario = std::string()) {
        std::string script = std::string(MD_TEST_SUPPORT_DIR) + "/fake_content_server.py";
        std::string workdir = m_dir.Path();
        std::string scenarioFile;
        // A scenario is written to a file in the temp directory and its path is passed with
        // --scenario; with none, the flag is left out entirely.
        if (!scenario.empty()) {
            scenarioFile = m_dir / "scenario.json";
            WriteAll(scenarioFile, scenario);
        }
        std::string log = m_dir / "server.log";
        m_pid = fork();
        // In the child, stdout is reopened onto server.log and stderr is made a copy of it, so
        // everything the server prints lands in the log that the failure message shows.
        if (m_pid == 0) {
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            (void)out;
            dup2(fileno(stdout), 2);
            if (scenarioFile.empty()) {
                execlp("python3", "python3", script.c_str(), "--workdir", workdir.c_str(), (char*)nullptr);
            } else {
                execlp("python3", "python3", script.c_str(), "--workdir", workdir.c_str(), "--scenario",
                       scenarioFile.c_str(), (char*)nullptr);
            }
            // execlp returns only on failure; _exit leaves without running the parent's atexit
            // handlers and static destructors in this copy of the process.
            _exit(127);
        }
        WaitFor([&] {
            std::string ports = ReadAll(m_dir / "ports.json");
            if (!ports.empty()) {
                rapidjson::Document doc;
                doc.Parse(ports.c_str());
                // A half-written file fails to parse and is simply read again on the next poll.
                if (!doc.HasParseError()) {
                    m_port = doc["https"].GetInt();
                    m_wrongHostPort = doc["https_wrong_host"].GetInt();
                    m_controlPort = doc["control"].GetInt();
                    m_caFile = doc["ca"].GetString();
                    return true;
                }
            }
            // The child died before the ports could be read: m_pid becomes -1 so the destructor
            // sends no signal, and m_port stays 0.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            return false;
        });
        // m_port is still 0 whenever the polling ended without reading the ports, and the log
        // shows what the server printed.
        if (m_port == 0) ADD_FAILURE() << "fake content server did not start: " << ReadAll(log);
        setenv("CURL_CA_BUNDLE", m_caFile.c_str(), 1);
    }

    ~FakeContentServer() {
        unsetenv("CURL_CA_BUNDLE");
        // SIGTERM comes first; if the child has not exited when WaitForExit gives up, KillAndReap
        // ends it.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (!WaitForExit(m_pid)) KillAndReap(m_pid);
        }
    }

    // Not copyable, since two copies would stop the same child and remove the same directory.
    FakeContentServer(const FakeContentServer&) = delete;
    FakeContentServer& operator=(const FakeContentServer&) = delete;

    int Port() const { return m_port; }
    int WrongHostPort() const { return m_wrongHostPort; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string BaseUrl() const { return "https://" + Host() + "/api/"; }
    const std::string& CaFile() const { return m_caFile; }
    const TempDir& Dir() const { return m_dir; }

    // POSTs JSON to a control path; returns the reply text.
    std::string Control(const std::string& path, const std::string& json = std::string()) {
        std::string url = "http://127.0.0.1:" + std::to_string(m_controlPort) + path;
        std::string reply;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters while other
        // threads run.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        // Without a body no post fields are set, so libcurl sends a GET; with one, the size is
        // given first and COPYPOSTFIELDS copies that many bytes, so json need not outlive the
        // call.
        if (!json.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
            curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, json.c_str());
        }
        CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        // A failed transfer is recorded as a test failure, yet whatever reply text arrived is
        // still returned.
        EXPECT_EQ(rc, CURLE_OK) << url;
        return reply;
    }

    // Wraps the text in a rules array, so AddRule("{...}") sends {"rules":[{...}]}; several
    // comma-separated rules can go in one call.
    void AddRule(const std::string& ruleJson) { Control("/control/rules", "{\"rules\":[" + ruleJson + "]}"); }
    void SetContent(const std::string& json) { Control("/control/content", json); }

    // The record of every request, as a JSON array.
    rapidjson::Document Requests() {
        rapidjson::Document doc;
        doc.Parse(Control("/control/requests").c_str());
        EXPECT_TRUE(doc.IsArray());
        return doc;
    }

    // TCP connections the API listener has accepted since the start (or the last reset).
    int AcceptedConnections() {
        rapidjson::Document doc;
        doc.Parse(Control("/control/state").c_str());
        if (!doc.IsObject() || !doc.HasMember("accepted_connections")) {
            ADD_FAILURE() << "the fake server does not count its connections";
            return -1;
        }
        const rapidjson::Value& accepted = doc["accepted_connections"];
        // Returns -1, with a failure, when the state lacks the counts, and 0 when there is no
        // https entry yet.
        return accepted.HasMember("https") ? accepted["https"].GetInt() : 0;
    }

    // Endpoints of the recorded requests in order, e.g. "gettitle,/login,gettitle".
    std::string Trace() {
        rapidjson::Document doc = Requests();
        std::string trace;
        for (const auto& entry : doc.GetArray()) {
            if (!trace.empty()) trace += ",";
            // Each recorded entry must carry a string endpoint.
            trace += entry["endpoint"].GetString();
        }
        return trace;
    }

private:
    // libcurl write callback that appends each received block to the reply string; returning the
    // full size*count tells libcurl every byte was taken, while a smaller count would abort the
    // transfer.
    static size_t Append(char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }

    // Holds the work directory, scenario, log and ports file; it is removed when the object dies,
    // after the destructor body has stopped the server.
    TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
    int m_wrongHostPort = 0;
    int m_controlPort = 0;
    std::string m_caFile;
};

}  // namespace testutil
