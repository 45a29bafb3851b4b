// A source of the engine that calls down into the object model, as the engine may.
int FloorFixtureReader();

int FloorFixtureEngineCheck() {
    return 7;
}

int FloorFixtureEngineReads() {
    return FloorFixtureReader();
}
