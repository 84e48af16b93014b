import davure_dizize_native


def test_imports():
    assert davure_dizize_native.__name__ == "davure_dizize_native"
