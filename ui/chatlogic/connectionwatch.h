#pragma once

// Tells from the outcomes of the periodic requests whether the server is reachable. One
// failed request proves little (a dropped connection, a restart in progress); the server
// counts as lost after FailuresForLost network failures in a row, and as back with the
// first request it answers.
class ConnectionWatch {
public:
    static constexpr int FailuresForLost = 2;

    enum class Change { None, Lost, Restored };

    // A request failed on the network (no connection, time-out, HTTP error).
    Change failed();
    // The server answered a request (whatever the answer said).
    Change answered();

    bool isLost() const { return lost; }

private:
    int failures = 0;
    bool lost = false;
};
