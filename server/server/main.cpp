// quorvel-server: the network database server as a program of its own.
//   quorvel-server [FOLDER] [--host HOST] [--port PORT]
// Serves the two data files of FOLDER (config's database folder when omitted) on HOST (0.0.0.0) and
// PORT (8000) until SIGINT, SIGTERM or SIGHUP (those it was not started to ignore); open sessions are rolled
// back at the stop, and the stores' logs are folded into their files, which then hold every commit without
// their logs.
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/console.h"
#include "database/database.h"
#include "server/server.h"

int main(int argc, char** argv) {
    database::set_up_process_memory();
    // The C library's numbers stay in the "C" form, as in the window: the server's own machine text
    // never asks the C library (formats), this keeps a library that might, after switching the
    // process to the user's locale, from writing "1,5" into a reply or a store.
    std::setlocale(LC_NUMERIC, "C");
    std::string host = "0.0.0.0";
    int port = 8000;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--host") {
                host = value;
            } else {
                try {
                    port = std::stoi(value);
                } catch (const std::exception&) {
                    std::cerr << "Invalid port: " << value << std::endl;
                    return 2;
                }
            }
        } else if (arg == "-h" || arg == "--help") {
            std::cout << "usage: quorvel-server [FOLDER] [--host HOST] [--port PORT]" << std::endl;
            return 0;
        } else if (folder.empty() && arg.rfind("--", 0) != 0) {
            folder = arg;
        } else {
            std::cerr << "Unknown argument: " << arg << std::endl;
            return 2;
        }
    }

    // Signals are taken by one thread; the others never see them. One the server was started to
    // ignore (nohup ignores SIGHUP, so that closing the terminal leaves it serving) stays ignored: a
    // blocked signal would be waited for whatever its disposition.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    server::ServerOptions options;
    try {
        options = server::default_options();
    } catch (const std::exception& e) {
        std::cerr << "Cannot read the settings: " << e.what() << std::endl;
        return 1;
    }
    if (!folder.empty()) options.db_root = folder;
    server::App app(options);
    if (app.bind(host, port) < 0) {
        std::cerr << "Cannot listen on " << host << ":" << port << std::endl;
        return 1;
    }
    console::line("[API SERVER] ", std::string(server::API_TITLE) + " serving " + options.db_root.string() +
                                       " on http://" + host + ":" + std::to_string(port));

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        app.stop();
    });
    waiter.detach();
    const bool served = app.serve();
    database::fold_logs(std::chrono::seconds(5));
    database::stop_log_folding();
    return served ? 0 : 1;
}
