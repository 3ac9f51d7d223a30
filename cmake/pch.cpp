// The source of the targets that make precompiled headers (vantrel_test_pch, vt_pch_lib).
