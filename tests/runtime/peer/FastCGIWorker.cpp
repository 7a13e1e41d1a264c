// A stand-in FastCGI worker for the pool tests: it runs until it is
// killed, or, given a trigger and a marker file, until the trigger file
// appears; it then writes the marker and ends by itself with exit code 7.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
    for (;;) {
        if (argc > 2 && std::filesystem::exists(argv[1])) {
            std::ofstream(argv[2]) << "ended by itself\n";
            return 7;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
