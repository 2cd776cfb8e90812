import "../pages"

// The eight-band equaliser of the free effects: the same page as the built-in one with its own
// band count, top frequency and node names; a type change replaces only that band's type.
EqualizerPage {
    bandCount: 8
    maximumHz: 19845
    nodePrefix: "freeEqNode_"
    handlesDynamics: false
    stripSpacing: 16
    columnSpacing: 8
    implicitHeight: 312
}
