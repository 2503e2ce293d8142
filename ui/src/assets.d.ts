// Style sheets are imported for their side effect; the bundler emits them as files.
declare module '*.css';
// Images are emitted as files; importing one gives its address.
declare module '*.png' {
  const url: string;
  export default url;
}
