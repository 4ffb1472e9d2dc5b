// sapsim serve: plays the SAP side until SIGINT or SIGTERM.
#include <csignal>
#include <iostream>
#include <pthread.h>

#include "sapsim/cli.h"
#include "sapsim/server.h"

// Exits with 0 after help, 2 for a bad command line, and 1 when loading the repository or running
// the server throws.
int main(int argc, char** argv) {
    const sapsim::CommandLine cmd = sapsim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (cmd.action == sapsim::CommandLine::Action::Help) {
        std::cout << cmd.message;
        return 0;
    }
    if (cmd.action == sapsim::CommandLine::Action::Error) {
        std::cerr << "sapsim: " << cmd.message << "\n";
        return 2;
    }
    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Ignored so that writing to a peer that has closed its socket returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        sapsim::Server server(sapsim::Repository::Load(cmd.serve.repo), cmd.serve);
        const std::uint16_t port = server.Start();
        std::cout << "sapsim: serving " << cmd.serve.repo << " on " << cmd.serve.host << ":" << port
                  << " (release " << server.Repo().System().release << ")" << std::endl;
        int signal = 0;
        // The main thread waits here until SIGINT or SIGTERM arrives, then stops the server before
        // it leaves scope.
        sigwait(&stop, &signal);
        std::cout << "sapsim: stopping" << std::endl;
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << "sapsim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
