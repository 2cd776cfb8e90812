// The six-band parametric equaliser's page.
EqualizerPage {
    bandCount: 6
    maximumHz: 21600
    nodePrefix: "fxEqNode_"
    handlesDynamics: true
    implicitHeight: 350
}
