// clickhouse-emulator: serves a fixture file over HTTP(S) until SIGTERM or
// SIGINT, for the demo and the benchmarks.
//   clickhouse-emulator --fixture FILE [--port N] [--port-file F]
//                       [--tls-cert F --tls-key F [--tls-client-ca F]]
// Prints the port on standard output once it accepts connections; with
// --port-file also writes it there (complete when the file appears).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/emulated_server.h"

namespace {

int usage(const std::string& why) {
    std::cerr << "clickhouse-emulator: " << why << "\n"
              << "usage: clickhouse-emulator --fixture FILE [--port N] [--port-file F] "
                 "[--tls-cert F --tls-key F [--tls-client-ca F]]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string fixturePath, portFile, cert, key, clientCa;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--fixture") fixturePath = value();
            else if (a == "--port") port = std::stoi(value());
            else if (a == "--port-file") portFile = value();
            else if (a == "--tls-cert") cert = value();
            else if (a == "--tls-key") key = value();
            else if (a == "--tls-client-ca") clientCa = value();
            else return usage("unknown argument " + a);
        } catch (const std::exception& e) {
            return usage(e.what());
        }
    }
    if (fixturePath.empty()) return usage("--fixture is required");
    if (cert.empty() != key.empty()) return usage("--tls-cert and --tls-key go together");
    if (port < 0 || port > 65535) return usage("bad port");

    // Every thread inherits the blocked signals; the main thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        std::optional<embertest::TlsOptions> tls;
        if (!cert.empty()) tls = embertest::TlsOptions{cert, key, clientCa};
        embertest::EmulatedServer server(embertest::loadFixture(fixturePath), tls, port);
        if (!portFile.empty()) {
            std::string tmp = portFile + ".tmp";
            std::ofstream(tmp) << server.port() << "\n";
            std::filesystem::rename(tmp, portFile);
        }
        std::cout << server.port() << std::endl;
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "clickhouse-emulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
