// A source of the object model that calls into the engine: the floor check must name the call.
int FloorFixtureEngineCheck();

int FloorFixtureReader() {
    return FloorFixtureEngineCheck() + 1;
}
